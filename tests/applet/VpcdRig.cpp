#include "CardRig.h"

namespace tarvik::test {

std::unique_ptr<CardRig> MakeVpcdRig() { return nullptr; }

}  // namespace tarvik::test
