/*
 * Checks the built-in CA text against the file it comes from, then runs the TLS context callback
 * on a real OpenSSL context without any transfer. The number of certificates is counted from the
 * file, so the tests hold for one CA as well as for several.
 */
#include "submit/feedback_ca.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "submit/feedback_settings.h"

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

TEST(FeedbackSettings, CertificateIsBuiltInByteForByte) {
  std::ifstream in(GLITCHPOST_FEEDBACK_CA_FILE, std::ios::binary);
  ASSERT_TRUE(in) << GLITCHPOST_FEEDBACK_CA_FILE;
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(kFeedbackCaCertificate), file);
  // With position 0, rfind can match only at the very start, so this is a prefix test.
  EXPECT_EQ(std::string(kFeedbackUrl).rfind("https://", 0), 0u);
}

// Gives an empty string when the file cannot be read, which the caller's check for at least one
// certificate then catches.
std::string built_in_ca_file() {
  std::ifstream in(GLITCHPOST_FEEDBACK_CA_FILE, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int certificate_blocks(const std::string& pem) {
  int count = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  return count;
}

TEST(InstallFeedbackCa, TheStoreHoldsExactlyTheBuiltInCas) {
  const int expected = certificate_blocks(built_in_ca_file());
  ASSERT_GE(expected, 1);
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // Starting from an empty store means whatever is counted later came from the callback.
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);

  // The error queue belongs to the thread, so leftovers from earlier code would spoil the check
  // below.
  ERR_clear_error();
  EXPECT_EQ(install_feedback_ca(nullptr, ctx.get(), nullptr), CURLE_OK);
  // The read that finds no further certificate leaves nothing behind for
  // libcurl to report later.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A second context setup of the same store (libcurl may reuse one) is fine.
  EXPECT_EQ(install_feedback_ca(nullptr, ctx.get(), nullptr), CURLE_OK);

  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  // Still the same count after two installs: OpenSSL accepts a certificate the store already holds
  // without adding it again.
  ASSERT_EQ(sk_X509_OBJECT_num(objects), expected);
  for (int i = 0; i < expected; ++i) {
    // Borrowed from the store, so it is not freed here; null would mean the entry is not a
    // certificate.
    X509* stored = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(X509_check_ca(stored), 1);
    EXPECT_EQ(X509_check_issued(stored, stored), X509_V_OK) << "self-signed";
  }
}

}  // namespace
