// Compiled on its own by the tests of tests/errors/CMakeLists.txt: a name may
// only be given to a code that has a Serbian text.
#include "errors/CatalogueCodes.h"

inline constexpr tarvik::ResultCode kNamed = tarvik::detail::CatalogueCode(TARVIK_NAMED_CODE);

int main() { return static_cast<int>(kNamed); }
