#include "http/TlsTrust.h"

#include <cstdlib>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <vector>

namespace kvhttp {

namespace {

std::string gFilePath;
std::once_flag gFileOnce;
X509_STORE* gFileStore = nullptr; // the certificate file, once loaded (kept for the process)

// Variables as OpenSSL reads them: ignored in a set-uid process.
std::string Setting(const char* variable, const char* fallback) {
    const char* value = variable != nullptr ? ::secure_getenv(variable) : nullptr;
    return value != nullptr && *value != '\0' ? value : (fallback != nullptr ? fallback : "");
}

void LoadFile() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return;
    }
    // A missing or unreadable file trusts nothing more, as with OpenSSL's default paths.
    if (gFilePath.empty() || X509_STORE_load_file(store, gFilePath.c_str()) != 1) {
        ERR_clear_error();
    }
    gFileStore = store;
}

// The lookup behind the directory's: the issuers named `name` from the certificate file, added to
// the context's store (where the chain builder looks for every candidate), the first one handed
// back.
int FileBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                  X509_OBJECT* ret) {
    if (type != X509_LU_X509 || name == nullptr) {
        return 0;
    }
    std::call_once(gFileOnce, &LoadFile);
    if (gFileStore == nullptr) {
        return 0;
    }
    std::vector<X509*> found;
    if (X509_STORE_lock(gFileStore) != 1) {
        return 0;
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(gFileStore);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (certificate != nullptr &&
            X509_NAME_cmp(X509_get_subject_name(certificate), name) == 0 &&
            X509_up_ref(certificate) == 1) {
            found.push_back(certificate);
        }
    }
    X509_STORE_unlock(gFileStore);
    int result = 0;
    X509_STORE* target = X509_LOOKUP_get_store(lookup);
    for (X509* certificate : found) {
        if (target != nullptr && X509_STORE_add_cert(target, certificate) != 1) {
            ERR_clear_error();
        }
        if (result == 0 && X509_OBJECT_set1_X509(ret, certificate) == 1) {
            result = 1;
        }
        X509_free(certificate);
    }
    return result;
}

} // namespace

bool UseDefaultTrust(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) {
        return false;
    }
    const std::string directory =
        Setting(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    gFilePath = Setting(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    X509_LOOKUP* byDirectory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (byDirectory == nullptr) {
        return false;
    }
    if (!directory.empty() &&
        X509_LOOKUP_add_dir(byDirectory, directory.c_str(), X509_FILETYPE_PEM) != 1) {
        ERR_clear_error(); // no such directory: the file alone
    }
    // One method for the process (the context is made once).
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("korvo certificate file on demand");
        if (m != nullptr && X509_LOOKUP_meth_set_get_by_subject(m, &FileBySubject) != 1) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method != nullptr && X509_STORE_add_lookup(store, method) != nullptr;
}

} // namespace kvhttp
