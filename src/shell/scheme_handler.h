#pragma once
#include <QWebEngineUrlSchemeHandler>

#include "shell/asset_table.h"

namespace mirvek::shell {

// Registers the "mirvek" scheme (host syntax, a secure origin); call before QApplication exists.
void register_app_scheme();

// Serves the embedded assets under mirvek://localhost; HTML answers carry the policy meta tag.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const AssetTable& assets, std::string policy, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetTable& assets_;
  std::string policy_;
};

}  // namespace mirvek::shell
