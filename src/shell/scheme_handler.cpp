/*
 * Registers the app scheme before the engine starts and answers its requests from the embedded
 * asset table. A request that is not a GET to the app origin is denied, and an unknown path is not
 * found. A failed decompression fails, and HTML gets the security policy, with the asset's hashes,
 * injected as a meta tag before the bytes go back with their content type.
 */
#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/csp.h"
#include "shell/origin.h"

namespace mirvek::shell {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  // Module scripts are fetched in CORS mode, so the scheme must allow it.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(const AssetTable& assets, std::string policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), policy_(std::move(policy)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || !is_app_origin(url)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path is fully decoded, so percent escapes are resolved before the table lookup.
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  const AssetEntry* entry = resolve_asset(assets_, path);
  if (entry == nullptr) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = decompress_asset(*entry);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  if (is_html_key(entry->key)) {
    const auto hashes = hashes_for(assets_, entry->key);
    *bytes = inject_policy_meta(*bytes, policy_with_hashes(policy_, hashes));
  }
  // The buffer is a child of the job, so it goes with it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
  const std::string_view type = content_type_for(entry->key);
  job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
}

}  // namespace mirvek::shell
