// The image's build identifier, recomputed after its contents change.
#pragma once

#include "elf.h"

#include <array>
#include <optional>
#include <span>

namespace kimage {

using Digest = std::array<uint8_t, 20>;

Digest sha1(std::span<const uint8_t> data);

// The same by a chosen code path: the processor's SHA instructions where it
// has them (sha1 above uses them then), else plain code.
enum class Sha1Path { kScalar, kExtensions };
bool sha1_extensions_available();
Digest sha1(std::span<const uint8_t> data, Sha1Path path);

// Where the 20-byte "GNU" build-id note of IMAGE keeps its digest, if the
// image has one between __start_notes and __stop_notes.
std::optional<size_t> build_id_offset(const ElfFile& image);

// The digest the linker gives for --build-id=sha1: the SHA-1 of the SHA-1s
// of the file's 1 MiB pieces, taken with the digest itself zeroed.
Digest linker_build_id(const ElfFile& image, size_t at);

}  // namespace kimage
