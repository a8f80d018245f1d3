/*
 * Checks how codes travel with SecurityException and its derived types. A catch of the base type
 * at an entry point returns the code of whatever derived exception was thrown, a rethrown copy
 * keeps the first code, a throw from inside a handler replaces it, and copies keep both the code
 * and the detail pointer.
 */
#include <gtest/gtest.h>

#include "errors/SecurityException.h"

namespace tarvik {
namespace {

// An entry point of the library: one clause catching SecurityException turns
// whatever was thrown underneath into the returned code.
template <typename Body>
ResultCode EntryPoint(Body body) {
    // A body that returns normally leaves kSuccess; exceptions of other types pass through
    // uncaught.
    ResultCode result = kSuccess;
    try {
        body();
    } catch (SecurityException& e) {
        result = e.GetCode();
    }
    return result;
}

TEST(SecurityException, EntryPointReturnsCodeOfAnyDerivedType) {
    EXPECT_EQ(EntryPoint([] { throw CardException(9, "ANOTHER CARD SERIAL NUMBER"); }), 9u);
    EXPECT_EQ(EntryPoint([] { throw CryptoException(44, "CARD FORMAT VERIFICATION FAILED"); }),
              44u);
    EXPECT_EQ(EntryPoint([] {}), kSuccess);
}

TEST(SecurityException, NegativeLibraryCodeArrivesAsUnsigned) {
    // -14 cast to the unsigned ResultCode arrives as 2^32 - 14.
    EXPECT_EQ(EntryPoint([] { throw CryptoException(static_cast<ResultCode>(-14), nullptr); }),
              4294967282u);
}

TEST(SecurityException, RethrownCopyAfterUndoKeepsFirstCode) {
    bool undone = false;
    const ResultCode code = EntryPoint([&] {
        try {
            throw CardException(62, nullptr);
        } catch (CardException& e) {
            undone = true;  // the undo step (clearing verification) runs here
            // Throwing a copy of the caught exception carries its code 62 out past the undo.
            throw CardException(e);
        }
    });
    EXPECT_TRUE(undone);
    EXPECT_EQ(code, 62u);
}

TEST(SecurityException, UndoThatThrowsReplacesTheCode) {
    const ResultCode code = EntryPoint([] {
        try {
            throw CardException(62, nullptr);
        } catch (SecurityException&) {
            throw CardException(1, nullptr);  // the card went away during the undo
        }
    });
    EXPECT_EQ(code, 1u);
}

TEST(SecurityException, CopyKeepsCodeAndDetailPointer) {
    static const char kDetail[] = "SELECT failed";
    const CryptoException original(93, kDetail);
    const CryptoException copy(original);
    EXPECT_EQ(copy.GetCode(), 93u);
    // EXPECT_EQ on const char* compares pointers, so the copy points at the same array and does
    // not hold a copy of the text.
    EXPECT_EQ(copy.Detail(), kDetail);
    // Slicing to the base still keeps the code.
    const SecurityException sliced(original);
    EXPECT_EQ(sliced.GetCode(), 93u);
}

}  // namespace
}  // namespace tarvik
