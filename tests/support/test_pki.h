// Certificates made on the fly for TLS tests: a certificate authority with an EC P-256 key that
// issues leaf certificates, and TLS contexts built on them. Nothing touches the system's stores.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using SslContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Pairs a private key with the certificate that carries its public half. Both start as null
// pointers with their OpenSSL free functions set, so an identity that is half built when an
// exception leaves still releases what it holds.
struct TestIdentity {
    PkeyPtr key{nullptr, EVP_PKEY_free};
    X509Ptr certificate{nullptr, X509_free};
};

class TestCertificateAuthority {
  public:
    explicit TestCertificateAuthority(const std::string& name) {
        // The key must exist before sign() dereferences it. The null issuer makes the certificate
        // self-signed, as self_ has no certificate yet that could stand as issuer.
        self_.key = make_key();
        self_.certificate = sign(name, *self_.key, nullptr,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    }

    // A leaf for a TLS server; `altNames` as in "DNS:localhost,IP:127.0.0.1".
    TestIdentity issue(const std::string& commonName, const std::string& altNames) const {
        TestIdentity leaf;
        leaf.key = make_key();
        // The leaf's own key goes into the certificate as its public key, while self_ supplies the
        // issuer name and the signing key.
        leaf.certificate = sign(commonName, *leaf.key, &self_,
                                {{NID_basic_constraints, "CA:FALSE"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, altNames}});
        return leaf;
    }

    // Borrowed pointer: self_ keeps ownership, so the caller must not free it.
    X509* certificate() const { return self_.certificate.get(); }

    std::string pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(bio.get(), certificate());
        char* data = nullptr;
        // Points data into the BIO's own buffer, which has no terminating NUL. The string is
        // therefore built from pointer and length, and before bio is freed at the end of the
        // scope.
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    }

  private:
    using Extensions = std::vector<std::pair<int, std::string>>;

    static PkeyPtr make_key() {
        PkeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!key)
            throw std::runtime_error("EC key generation failed");
        return key;
    }

    // Signed by `issuer`, or by the subject's own key when there is none.
    static X509Ptr sign(const std::string& commonName, EVP_PKEY& key, const TestIdentity* issuer,
                        const Extensions& extensions) {
        // Shared by all authorities in the process, so two certificates from different authorities
        // differ in serial too.
        static long serial = 1;
        constexpr long kValiditySeconds = 86400;
        X509Ptr cert(X509_new(), X509_free);
        // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
        // Both times are offsets from now, so the certificate is valid from one day ago to one day
        // ahead, 48 hours in all, and small clock differences do no harm.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValiditySeconds);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
        X509_set_pubkey(cert.get(), &key);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0);
        // A self-signed certificate is its own issuer. The subject name must already be filled in
        // here, since the next call copies it as the issuer name.
        X509* issuerCert = issuer ? issuer->certificate.get() : cert.get();
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuerCert, cert.get(), nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
            // X509_add_ext stores a copy at the end of the list (-1), so the original is still
            // ours to free.
            if (!extension || !X509_add_ext(cert.get(), extension, -1))
                throw std::runtime_error("certificate extension refused: " + value);
            X509_EXTENSION_free(extension);
        }
        // Signing comes last because the signature covers all fields and extensions set above. The
        // call returns the signature's length, or 0 on failure.
        if (X509_sign(cert.get(), issuer ? issuer->key.get() : &key, EVP_sha256()) == 0)
            throw std::runtime_error("certificate signing failed");
        return cert;
    }

    TestIdentity self_;
};

inline SslContextPtr make_server_context(const TestIdentity& identity) {
    SslContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The order matters: with the certificate loaded first, OpenSSL checks the private key against
    // it and refuses a mismatch. The context takes its own references, so it may outlive the
    // identity.
    if (SSL_CTX_use_certificate(context.get(), identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) != 1)
        throw std::runtime_error("server context refused its identity");
    return context;
}

// Verifies the server against `trusted` when given; verifies nothing otherwise.
inline SslContextPtr make_client_context(const TestCertificateAuthority* trusted) {
    SslContextPtr context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (trusted) {
        // The store takes its own reference to the certificate, so the context may outlive the
        // authority.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), trusted->certificate());
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    }
    return context;
}
