#include "Handles.h"

namespace qhost {
namespace {

int32_t StreamCipher(const uint8_t* key, uint32_t keyLength, uint8_t* data, uint32_t length) {
  if (!key || !keyLength || (!data && length)) return 0;
  return Host::StreamCipher(key, keyLength, data, length) ? 1 : 0;
}

}  // namespace

void DefineCryptEntries(Host& host) { host.Define<entries::HostCryptStreamCipher>(&StreamCipher); }

}  // namespace qhost
