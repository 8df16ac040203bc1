#ifndef QUILLMARK_EMIT_LAYOUT_DISK_BLOCK_ID_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_DISK_BLOCK_ID_LAYOUT_H_

#include <cstdint>
#include <string>

namespace quillmark {

// How a logical block id is stored on flash and in RAM: the narrowest
// unsigned type that holds every logical block id of the device.
struct DiskBlockIdLayout {
  std::string CTypeName;  // "uint16_t", "uint32_t" or "uint64_t"
  std::string MaxMacro;   // "UINT16_MAX", "UINT32_MAX" or "UINT64_MAX"
  int32_t Bits = 16;
  int32_t Bytes = 2;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_DISK_BLOCK_ID_LAYOUT_H_
