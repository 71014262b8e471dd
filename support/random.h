#pragma once
// Random values that peers see: bus message ids and connection tokens.
// One generator for the whole process, fed from the operating system's
// entropy source and safe to use from every thread, so tokens that
// authenticate peers cannot be guessed.

#include <string>
#include <string_view>

namespace zyl {

// n characters, each a byte value from 1 to 127 (never 0), as on the wire.
std::string random_wire_text(size_t n);

// Equal texts, compared in a time that does not depend on where they differ,
// so a secret cannot be guessed byte by byte.
bool same_secret(std::string_view a, std::string_view b);

// n bytes straight from the entropy source.
void random_bytes(void* out, size_t n);

}  // namespace zyl
