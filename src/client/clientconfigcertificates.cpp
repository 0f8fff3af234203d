// The certificate actions of the "tunnel" handler: peer checks, trusted roots and the client's
// own certificate and key, from files or from the request. Keys are never logged.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "base/log.h"
#include "base/utilities.h"
#include "clientconfig.h"
#include "mainclientthread.h"
#include "settings/jsonutilities.h"

using nlohmann::json;

namespace {

constexpr const char* kOkReply = R"({"result":"ok"})";
constexpr const char* kErrorReply = R"({"result":"error"})";
constexpr const char* kEncryptionDisabledReply =
    R"({"result":"error","type":"encryption_disabled"})";
constexpr const char* kInvalidCertificateReply =
    R"({"result":"error","message":"invalid certificate"})";
constexpr const char* kInvalidKeyReply = R"({"result":"error","message":"invalid keyfile"})";
constexpr const char* kKeyMismatchReply =
    R"({"result":"error","message":"key could not be verified"})";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the string in place without copying it, so the text must outlive the BIO. Both
// readers below meet this, as their argument lives until they return.
std::unique_ptr<BIO, decltype(&BIO_free)> memory_bio(const std::string& text) {
    return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free};
}

// Gives null when the text holds no readable certificate. Only the first one in the text is taken;
// the caller owns the result.
X509Ptr read_certificate(const std::string& pem) {
    auto bio = memory_bio(pem);
    return {bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free};
}

KeyPtr read_key(const std::string& pem) {
    auto bio = memory_bio(pem);
    return {bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
            EVP_PKEY_free};
}

// The mode is copied into a connection when it is created from the context, so a change applies to
// later connections and not to those already open.
void verify_peers(SSL_CTX* context, bool on) {
    SSL_CTX_set_verify(context, on ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}

}  // namespace

std::string ClientConfig::setCertCheck(const json& request, uint32_t) {
    const bool enabled = request.at("enabled").get<bool>();
    // With encryption disabled there is no context to switch, and the request still succeeds.
    if (SSL_CTX* context = mainThread_->tlsContext())
        verify_peers(context, enabled);
    if (!enabled)
        tunnel_->uncheckedServerWarned = false;
    return kOkReply;
}

std::string ClientConfig::setRootCa(const json& request, uint32_t) {
    if (!request.contains("file"))
        return kErrorReply;
    SSL_CTX* context = mainThread_->tlsContext();
    if (context == nullptr)
        return kEncryptionDisabledReply;
    const json& file = request["file"];
    const std::string path = resolve_path(file.get<std::string>(), "");
    // OpenSSL adds the file's certificates to those already trusted, so a second request extends
    // the set instead of replacing it.
    if (SSL_CTX_load_verify_locations(context, path.c_str(), nullptr) != 1) {
        LOG(logging::kError, "Could not parse {}", compact_json(file));
        return kInvalidCertificateReply;
    }
    // Reached only after the roots have loaded; a file that fails leaves the peer checks as they
    // were.
    verify_peers(context, true);
    return kOkReply;
}

std::string ClientConfig::embedCerts(const json& request, uint32_t) {
    SSL_CTX* context = mainThread_->tlsContext();
    if (context == nullptr)
        return kEncryptionDisabledReply;
    X509Ptr certificate = read_certificate(request.at("cert").get<std::string>());
    KeyPtr key = read_key(request.at("key").get<std::string>());
    X509Ptr root = read_certificate(request.at("root").get<std::string>());
    // All three texts must parse before the context is touched, so an unreadable one leaves the
    // earlier identity in force.
    if (!certificate || !key || !root) {
        LOG(logging::kError, "Could not read certs embedded in config");
        return kErrorReply;
    }
    // The context takes its own reference to the certificate, as it does to the key and the store
    // to the root; the smart pointers still release theirs on return.
    if (SSL_CTX_use_certificate(context, certificate.get()) != 1) {
        LOG(logging::kError, "Could not load SSL cert");
        return kErrorReply;
    }
    // Set after the certificate, because OpenSSL compares the key with a certificate already in
    // place. A failure here leaves the new certificate in the context.
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        LOG(logging::kError, "Could not load SSL key");
        return kErrorReply;
    }
    // The store belongs to the context and must not be freed here. Trouble with the root is only
    // logged: the request goes on, switches the peer checks on and replies ok.
    if (X509_STORE* store = SSL_CTX_get_cert_store(context); store == nullptr)
        LOG(logging::kError, "Could not get cert store");
    else if (X509_STORE_add_cert(store, root.get()) != 1)
        LOG(logging::kError, "Could not add root cert");
    verify_peers(context, true);
    // The certificate's common name replaces the tunnel name, including one set by an earlier
    // "create".
    tunnel_->name = certificate_common_name(certificate.get());
    tunnel_->usesClientCertificate = true;
    return kOkReply;
}

// Peer checks stay as they are: a client certificate says nothing about the server's.
std::string ClientConfig::setCertificate(const json& request, uint32_t) {
    // Both paths are read before the context is tested, so a missing "cert" or "key" throws even
    // when encryption is disabled.
    const std::string certificatePath = resolve_path(request.at("cert").get<std::string>(), "");
    const std::string keyPath = resolve_path(request.at("key").get<std::string>(), "");
    SSL_CTX* context = mainThread_->tlsContext();
    if (context == nullptr) {
        LOG(logging::kError, "Cannot use a certificate when encryption is disabled!");
        return kEncryptionDisabledReply;
    }
    if (SSL_CTX_use_certificate_file(context, certificatePath.c_str(), SSL_FILETYPE_PEM) != 1) {
        LOG(logging::kError, "Could not load SSL cert {}", certificatePath);
        return kInvalidCertificateReply;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        LOG(logging::kError, "Could not load SSL private key {}", keyPath);
        return kInvalidKeyReply;
    }
    // Both files may load and still not belong together. On a mismatch they stay in the context,
    // but the tunnel's name and usesClientCertificate are not changed.
    if (SSL_CTX_check_private_key(context) != 1) {
        LOG(logging::kError, "Could not verify SSL cert/key");
        return kKeyMismatchReply;
    }
    // A name in the request wins over the certificate's common name. The certificate pointer is
    // borrowed from the context and is not freed.
    tunnel_->name = request.contains("name")
                        ? request["name"].get<std::string>()
                        : certificate_common_name(SSL_CTX_get0_certificate(context));
    tunnel_->usesClientCertificate = true;
    return kOkReply;
}
