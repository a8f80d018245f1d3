#pragma once

#include "errors/ResultCode.h"

namespace tarvik {

// Serbian catalogue text for a code; "Nedokumentovana greska" for any code
// without an entry. The pointer refers to static storage.
const char* GetErrorMessage(ResultCode code) noexcept;

// English twin table; "Undocumented error" for any code without an entry.
const char* GetErrorMessageEnglish(ResultCode code) noexcept;

// Library error numbers (-99..0) as ResultCodes: -99..-53 -> 1000..1046,
// -52 -> 1099, -51..0 -> 1047..1098, anything else 1099.
ResultCode LibraryErrorToResult(int error) noexcept;

}  // namespace tarvik
