// Certificates made when the test runs: a self-signed test CA and a server certificate it
// signed for 127.0.0.1 and localhost; and TLS streams for the scripted server. Needs
// OpenSSL (libssl, libcrypto).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rest/scripted_server.hpp"

namespace teleop::testing {

// Owns the keys, certificates and TLS context, all made in the constructor, which aborts the
// process if a checked step fails. The object must outlive any server using its streams(), because
// the factory holds only a raw pointer to the context.
class TestCertificates {
 public:
  TestCertificates() {
    ca_key_ = EVP_EC_gen("P-256");
    server_key_ = EVP_EC_gen("P-256");
    if (ca_key_ == nullptr || server_key_ == nullptr) fatal("EVP_EC_gen");
    // With no issuer given, the CA is its own issuer and is signed with its own key. It has to
    // exist before the server certificate, which takes its issuer name and authority key
    // identifier from it.
    ca_ = make_cert(ca_key_, "teleop test CA", nullptr, ca_key_, 1,
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
    server_ = make_cert(server_key_, "127.0.0.1", ca_, ca_key_, 2,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"},
                         {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}});
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the destructor still
    // frees both separately.
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, server_) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, server_key_) != 1) {
      fatal("SSL_CTX");
    }
  }
  ~TestCertificates() {
    SSL_CTX_free(ctx_);
    X509_free(server_);
    X509_free(ca_);
    EVP_PKEY_free(server_key_);
    EVP_PKEY_free(ca_key_);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The CA certificate as PEM text, for a client's trust file.
  std::string ca_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  // TLS server streams over the server certificate; a failed handshake drops the connection.
  StreamFactory streams() const {
    SSL_CTX* ctx = ctx_;
    return [ctx](int fd) -> std::unique_ptr<ServerStream> {
      SSL* ssl = SSL_new(ctx);
      // SSL_set_fd leaves ownership of the socket with the caller: SSL_free does not close it, and
      // the server's serve() does so after the stream is gone.
      SSL_set_fd(ssl, fd);
      // The handshake blocks on the connection's own worker thread, so a slow client does not hold
      // up the accept loop.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return nullptr;
      }
      return std::make_unique<TlsStream>(ssl);
    };
  }

 private:
  struct Ext {
    int nid;
    const char* value;
  };

  class TlsStream final : public ServerStream {
   public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    ~TlsStream() override {
      // Sends the close_notify alert, which works because serve() destroys the stream before it
      // closes the socket.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    long read(char* buf, std::size_t n) override {
      return SSL_read(ssl_, buf, static_cast<int>(n));
    }
    bool write(std::string_view bytes) override {
      while (!bytes.empty()) {
        int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }

   private:
    SSL* ssl_;
  };

  [[noreturn]] static void fatal(const char* what) {
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
  }

  // Returns a certificate the caller must free. A null issuer makes it self-signed, in which case
  // issuer_key has to be the private half of key.
  static X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                         long serial, std::initializer_list<Ext> exts) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Validity starts an hour in the past, which tolerates small clock differences, and ends 24
    // hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    // Must come before the extensions, since the "hash" subject key identifier is computed from
    // this public key.
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    for (const Ext& e : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, e.nid, e.value);
      if (ext == nullptr) fatal("X509V3_EXT_conf_nid");
      // X509_add_ext appends a copy, so the original is freed here.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above; the call returns
    // the signature size, or 0 on failure.
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) fatal("X509_sign");
    return cert;
  }

  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* ca_ = nullptr;
  X509* server_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace teleop::testing
