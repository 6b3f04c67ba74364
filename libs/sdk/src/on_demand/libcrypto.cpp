// The libcrypto functions the project calls, loaded from the system's libcrypto the first time one is called.
//
// libcrypto is the largest library the program links: relocating it was about half of the dynamic loader's work at
// every start, though most commands compute no digest. These definitions take its place at link time; each
// forwards to the library's own function.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "on_demand/library.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define REAL(name) ZARN_ON_DEMAND("libcrypto.so.3", name)

extern "C" {

const EVP_MD* EVP_sha256(void) {
  REAL(EVP_sha256);
  return real();
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  REAL(EVP_Digest);
  return real(data, count, md, size, type, impl);
}

EVP_MD_CTX* EVP_MD_CTX_new(void) {
  REAL(EVP_MD_CTX_new);
  return real();
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  REAL(EVP_MD_CTX_free);
  real(ctx);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  REAL(EVP_DigestInit_ex);
  return real(ctx, type, impl);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  REAL(EVP_DigestUpdate);
  return real(ctx, d, cnt);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  REAL(EVP_DigestFinal_ex);
  return real(ctx, md, s);
}

int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  REAL(EVP_EncodeBlock);
  return real(t, f, n);
}

int EVP_DecodeBlock(unsigned char* t, const unsigned char* f, int n) {
  REAL(EVP_DecodeBlock);
  return real(t, f, n);
}

int SHA256_Init(SHA256_CTX* c) {
  REAL(SHA256_Init);
  return real(c);
}

int SHA256_Update(SHA256_CTX* c, const void* data, size_t len) {
  REAL(SHA256_Update);
  return real(c, data, len);
}

int SHA256_Final(unsigned char* md, SHA256_CTX* c) {
  REAL(SHA256_Final);
  return real(md, c);
}

}  // extern "C"
