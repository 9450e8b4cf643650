// Shared by the JSON writer and the scanner: finding the bytes a JSON string holds as they are.
#pragma once

namespace wexa_base::json::detail {

// The end of the run of bytes from `p` that stand for themselves inside a JSON string: printable ASCII
// (0x20 to 0x7F) but the quotation mark and the backslash. Sixteen bytes at a time where the CPU allows.
const char* plain_run(const char* p, const char* end) noexcept;

}  // namespace wexa_base::json::detail
