// MD5 digests of module contents, in the 32-digit lower-case form the records carry.
#include <openssl/evp.h>

#include "bootimage.h"

namespace bootimage {

std::string md5_hex(const uint8_t *data, size_t size)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr) || len != 16)
    throw Error("MD5 computation failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

} // namespace bootimage
