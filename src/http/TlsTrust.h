// The trust store of the process's TLS client context.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace kvhttp {

// Makes `ctx` trust what OpenSSL's default paths name: the certificate directory (SSL_CERT_DIR,
// else the system's) and the certificate file (SSL_CERT_FILE, else the system's bundle). The
// directory is looked up per issuer through its hash links; the file, which is parsed whole (the
// system bundle costs about 20 ms of CPU), is loaded only when an issuer is not in the directory,
// once per process. False when the store cannot be set up.
bool UseDefaultTrust(SSL_CTX* ctx);

} // namespace kvhttp
