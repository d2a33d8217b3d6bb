// The running digest of a file's checkpoint: when the digest library fails at any step, no resume
// rests on it and the file is read whole. The failures are made at link time: this test program
// defines the digest calls itself, failing them on request and otherwise handing them to the
// library's own (the program a shop runs links the library's alone).
#include "logs/prefix_hash.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "logs/read_logs_fixture.h"

namespace {

// Which digest call fails, on the thread that asks.
enum class DigestFault { none, init, update, copy, final };
thread_local DigestFault g_digest_fault = DigestFault::none;

template <class Fn>
Fn library_call(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  static const auto real = library_call<decltype(&EVP_DigestInit_ex)>("EVP_DigestInit_ex");
  if (g_digest_fault == DigestFault::init) return 0;
  return real(ctx, type, impl);
}

extern "C" int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  static const auto real = library_call<decltype(&EVP_DigestUpdate)>("EVP_DigestUpdate");
  if (g_digest_fault == DigestFault::update) return 0;
  return real(ctx, data, count);
}

extern "C" int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
  static const auto real = library_call<decltype(&EVP_MD_CTX_copy_ex)>("EVP_MD_CTX_copy_ex");
  if (g_digest_fault == DigestFault::copy) return 0;
  return real(out, in);
}

extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  static const auto real = library_call<decltype(&EVP_DigestFinal_ex)>("EVP_DigestFinal_ex");
  if (g_digest_fault == DigestFault::final) return 0;
  return real(ctx, md, size);
}

namespace mirvek::logs {
namespace {

// Sets the fault for the life of the object.
class FaultScope {
 public:
  explicit FaultScope(DigestFault fault) { g_digest_fault = fault; }
  ~FaultScope() { g_digest_fault = DigestFault::none; }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

const char* name_of(DigestFault fault) {
  switch (fault) {
    case DigestFault::none:
      return "none";
    case DigestFault::init:
      return "init";
    case DigestFault::update:
      return "update";
    case DigestFault::copy:
      return "copy";
    case DigestFault::final:
      return "final";
  }
  return "";
}

TEST(PrefixHash, GivesTheDigestOfTheBytesAddedAndNothingOnceTheLibraryFails) {
  {
    PrefixHash hash;
    hash.add("ab");
    hash.add("c");
    EXPECT_EQ(hash.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "abc"
    EXPECT_EQ(hash.bytes(), 3u);
  }
  for (const DigestFault fault :
       {DigestFault::init, DigestFault::update, DigestFault::copy, DigestFault::final}) {
    SCOPED_TRACE(name_of(fault));
    PrefixHash hash;
    {
      const FaultScope failing(fault);
      hash.reset();
      hash.add("abc");
      EXPECT_EQ(hash.hex(), std::nullopt);
    }
    // A failure since the last reset is not forgotten; a reset that works starts afresh.
    if (fault == DigestFault::init || fault == DigestFault::update) {
      EXPECT_EQ(hash.hex(), std::nullopt);
    }
    hash.reset();
    hash.add("abc");
    EXPECT_EQ(hash.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

class DigestFailure : public ReadLogs {
 protected:
  DigestFailure() {
    config_.watch = true;
    config_.skipProcessed = true;
  }
};

// A file read while the digest fails, then edited in place (its lines as long as before) and grown,
// then read again while it still fails: nothing vouches that it begins as it did, so every line
// of it is read. With the digest sound at the first read and failing at the second, the same.
// Each with the same process (its checkpoint not yet written, or written) and after a restart.
TEST_F(DigestFailure, ADigestThatFailsNeverLetsAResumePass) {
  const std::string first = "2024-05-01 10:00:01;Versamento;1,00\n2024-05-01 10:00:02;Versamento;2,00\n";
  const std::string edited =
      "2024-05-01 10:00:01;Versamento;5,00\n2024-05-01 10:00:02;Versamento;6,00\n"
      "2024-05-01 10:00:03;Versamento;7,00\n";
  enum class Between { nothing, commit, restart };
  for (const DigestFault fault :
       {DigestFault::init, DigestFault::update, DigestFault::copy, DigestFault::final}) {
    for (const bool fails_first : {true, false}) {
      for (const Between between : {Between::nothing, Between::commit, Between::restart}) {
        SCOPED_TRACE(::testing::Message() << name_of(fault) << (fails_first ? ", failing at both reads" : "")
                                          << ", between: " << static_cast<int>(between));
        fs::remove_all(data_.path());
        fs::create_directories(data_.path());
        put_file(logs_ / "cassa.log", first, kT0);
        auto memory = std::make_unique<LogsState>();
        {
          const FaultScope failing(fails_first ? fault : DigestFault::none);
          EXPECT_EQ(read_cycle(*memory).size(), 2u);
        }
        if (between != Between::nothing) {
          ASSERT_TRUE(memory->commit(data_.path(), 1'000'000).has_value());
        }
        if (between == Between::restart) memory = std::make_unique<LogsState>();
        put_file(logs_ / "cassa.log", edited, kT0 + 10);
        const FaultScope failing(fault);
        std::vector<std::string> got = raws_of(read_cycle(*memory));
        EXPECT_EQ(got, (std::vector<std::string>{"2024-05-01 10:00:01;Versamento;5,00",
                                                 "2024-05-01 10:00:02;Versamento;6,00",
                                                 "2024-05-01 10:00:03;Versamento;7,00"}));
      }
    }
  }
}

// With the digest sound, the same grown file resumes after the lines read before: the seam forwards
// to the library.
TEST_F(DigestFailure, ASoundDigestResumesAGrownFile) {
  const std::string first = "2024-05-01 10:00:01;Versamento;1,00\n";
  put_file(logs_ / "cassa.log", first, kT0);
  LogsState memory;
  EXPECT_EQ(read_cycle(memory).size(), 1u);
  ASSERT_TRUE(memory.commit(data_.path(), 1'000'000).has_value());
  put_file(logs_ / "cassa.log", first + "2024-05-01 10:00:03;Versamento;7,00\n", kT0 + 10);
  EXPECT_EQ(raws_of(read_cycle(memory)), (std::vector<std::string>{"2024-05-01 10:00:03;Versamento;7,00"}));
}

}  // namespace
}  // namespace mirvek::logs
