#include "crypto/BigNum.h"

#include <algorithm>
#include <new>

#include "secure/WipeMemory.h"

namespace tarvik {
namespace {

// Arithmetic inside the exponentiation runs on 64-bit limbs (two stored words each), with
// 128-bit intermediate products: a quarter of the multiplications 32-bit limbs would need.
using Limb = std::uint64_t;
__extension__ typedef unsigned __int128 Wide;

// Scratch memory that may hold parts of an opened block: wiped before it is released.
struct Scratch {
    std::vector<Limb> v;
    explicit Scratch(std::size_t n) : v(n, 0) {}
    ~Scratch() { WipeMemory(v.data(), v.size() * sizeof(Limb)); }
    Limb* data() { return v.data(); }
    Limb& operator[](std::size_t i) { return v[i]; }
};

void Normalize(BigNum& n) {
    while (!n.words.empty() && n.words.back() == 0) n.words.pop_back();
}

std::size_t LimbCount(const BigNum& n) { return (n.words.size() + 1) / 2; }

void ToLimbs(const BigNum& n, Limb* out, std::size_t count) {
    std::fill(out, out + count, Limb{0});
    for (std::size_t i = 0; i < n.words.size(); ++i) {
        out[i / 2] |= Limb{n.words[i]} << (32 * (i % 2));
    }
}

void FromLimbs(const Limb* limbs, std::size_t count, BigNum& out) {
    WipeMemory(out.words.data(), out.words.size() * 4);
    out.words.assign(2 * count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        out.words[2 * i] = static_cast<std::uint32_t>(limbs[i]);
        out.words[2 * i + 1] = static_cast<std::uint32_t>(limbs[i] >> 32);
    }
    Normalize(out);
}

int CountLeadingZeros(Limb x) { return __builtin_clzll(x); }

// r[0..s) = a[0..alen) mod n[0..s), n[s-1] != 0 (Knuth, algorithm D). Only the remainder is
// kept; the quotient digits are consumed as they are produced. `work` holds
// ModLimbsWork(alen, s) limbs.
std::size_t ModLimbsWork(std::size_t alen, std::size_t s) { return s + alen + 1; }

void ModLimbs(const Limb* a, std::size_t alen, const Limb* n, std::size_t s, Limb* r, Limb* work) {
    if (alen < s) {
        // Fewer limbs than n (whose top limb is not zero): already reduced.
        std::copy(a, a + alen, r);
        std::fill(r + alen, r + s, Limb{0});
        return;
    }
    if (s == 1) {
        Wide rem = 0;
        for (std::size_t i = alen; i-- > 0;) rem = ((rem << 64) | a[i]) % n[0];
        r[0] = static_cast<Limb>(rem);
        return;
    }
    const int shift = CountLeadingZeros(n[s - 1]);
    Limb* vn = work;
    Limb* un = work + s;
    for (std::size_t i = s - 1; i > 0; --i) {
        vn[i] = (n[i] << shift) | (shift ? n[i - 1] >> (64 - shift) : 0);
    }
    vn[0] = n[0] << shift;
    un[alen] = shift ? a[alen - 1] >> (64 - shift) : 0;
    for (std::size_t i = alen - 1; i > 0; --i) {
        un[i] = (a[i] << shift) | (shift ? a[i - 1] >> (64 - shift) : 0);
    }
    un[0] = a[0] << shift;

    const Limb top = vn[s - 1];
    const Limb next = vn[s - 2];
    for (std::size_t j = alen - s + 1; j-- > 0;) {
        const Wide num = (Wide{un[j + s]} << 64) | un[j + s - 1];
        Wide qhat = num / top;
        Wide rhat = num - qhat * top;
        while ((qhat >> 64) != 0 || qhat * next > ((rhat << 64) | un[j + s - 2])) {
            --qhat;
            rhat += top;
            if ((rhat >> 64) != 0) break;
        }
        // un[j..j+s] -= qhat * vn, with the borrow folded into the product's carry (the high
        // limb of a product is at most 2^64 - 2, so carry + borrow still fits a limb).
        const Limb q = static_cast<Limb>(qhat);
        Limb carry = 0;
        for (std::size_t i = 0; i < s; ++i) {
            const Wide p = Wide{q} * vn[i] + carry;
            const Limb lo = static_cast<Limb>(p);
            const Limb u = un[i + j];
            un[i + j] = u - lo;
            carry = static_cast<Limb>(p >> 64) + (u < lo);
        }
        const Limb u = un[j + s];
        un[j + s] = u - carry;
        const bool borrow = u < carry;
        if (borrow) {
            // qhat was one too large: add the divisor back.
            Limb addCarry = 0;
            for (std::size_t i = 0; i < s; ++i) {
                const Wide sum = Wide{un[i + j]} + vn[i] + addCarry;
                un[i + j] = static_cast<Limb>(sum);
                addCarry = static_cast<Limb>(sum >> 64);
            }
            un[j + s] += addCarry;
        }
    }
    for (std::size_t i = 0; i + 1 < s; ++i) {
        r[i] = (un[i] >> shift) | (shift ? un[i + 1] << (64 - shift) : 0);
    }
    r[s - 1] = un[s - 1] >> shift;
}

// Three-limb column accumulator for product scanning: each column of a Montgomery product
// is summed in registers and written once, instead of rippling carries through memory.
struct Accumulator {
    Limb c0 = 0, c1 = 0, c2 = 0;

    // += a * b
    void Mac(Limb a, Limb b) {
#if defined(__x86_64__) && !defined(TARVIK_NO_ASM)
        // Plain C leaves the carry of the 128-bit addition in a compare; this keeps it in the
        // flags, about a fifth faster per product. TARVIK_NO_ASM builds the portable form.
        asm("mulq %[b]\n\t"
            "addq %%rax, %[c0]\n\t"
            "adcq %%rdx, %[c1]\n\t"
            "adcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(a)
            : [b] "rm"(b)
            : "rdx", "cc");
#else
        const Wide p = Wide{a} * b;
        const Wide sum = ((Wide{c1} << 64) | c0) + p;
        c2 += sum < p;
        c0 = static_cast<Limb>(sum);
        c1 = static_cast<Limb>(sum >> 64);
#endif
    }

    void Add(const Accumulator& y) {
        const Wide low = Wide{c0} + y.c0;
        const Wide mid = Wide{c1} + y.c1 + static_cast<Limb>(low >> 64);
        c0 = static_cast<Limb>(low);
        c1 = static_cast<Limb>(mid);
        c2 += y.c2 + static_cast<Limb>(mid >> 64);
    }

    void Double() { Add(*this); }

    // Moves to the next column.
    void Shift() {
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
};

// Montgomery arithmetic modulo an odd n of s limbs, R = 2^(64 s). Products and reductions
// are interleaved column by column (finely integrated product scanning). Two accumulators
// per column give the processor two independent carry chains.
struct Montgomery {
    const Limb* n;
    std::size_t s;
    Limb n0inv;  // -n^-1 mod 2^64
    Limb* m;     // s limbs: the reduction multipliers of the product under way

    Montgomery(const Limb* modulus, std::size_t size, Limb* scratch)
        : n(modulus), s(size), m(scratch) {
        Limb inv = n[0];  // correct to 3 bits for odd n; each step doubles that
        for (int i = 0; i < 5; ++i) inv *= 2 - n[0] * inv;
        n0inv = Limb{0} - inv;
    }

    // The value in out[0..s) plus `extra` R is below 2n: one conditional subtraction.
    void Finish(Limb* out, Limb extra) const {
        bool subtract = extra != 0;
        if (!subtract) {
            subtract = true;  // equal counts as not below
            for (std::size_t i = s; i-- > 0;) {
                if (out[i] != n[i]) {
                    subtract = out[i] > n[i];
                    break;
                }
            }
        }
        if (!subtract) return;
        Limb borrow = 0;
        for (std::size_t i = 0; i < s; ++i) {
            const Limb d1 = out[i] - n[i];
            const Limb b1 = out[i] < n[i];
            out[i] = d1 - borrow;
            borrow = b1 | (d1 < borrow);
        }
    }

    // out = a b R^-1 mod n, for a, b < n. out may be a or b: limb i-s of the result is
    // written only after the last column that reads limb i-s of either operand.
    void Multiply(Limb* out, const Limb* a, const Limb* b) const {
        Accumulator x;
        for (std::size_t i = 0; i < s; ++i) {
            Accumulator y;
            for (std::size_t j = 0; j < i; ++j) {
                x.Mac(a[j], b[i - j]);
                y.Mac(m[j], n[i - j]);
            }
            x.Add(y);
            x.Mac(a[i], b[0]);
            m[i] = x.c0 * n0inv;
            x.Mac(m[i], n[0]);  // clears the low limb
            x.Shift();
        }
        for (std::size_t i = s; i < 2 * s; ++i) {
            Accumulator y;
            for (std::size_t j = i - s + 1; j < s; ++j) {
                x.Mac(a[j], b[i - j]);
                y.Mac(m[j], n[i - j]);
            }
            x.Add(y);
            out[i - s] = x.c0;
            x.Shift();
        }
        Finish(out, x.c0);
    }

    // out = a^2 R^-1 mod n; each product a[j] a[i-j] below the diagonal is taken once and
    // doubled. out may be a.
    void Square(Limb* out, const Limb* a) const {
        Accumulator x;
        for (std::size_t i = 0; i + 1 < 2 * s; ++i) {
            const std::size_t low = i < s ? 0 : i - s + 1;
            const std::size_t crossEnd = (i + 1) / 2;  // j < i - j
            const std::size_t reduceEnd = i < s ? i : s;
            Accumulator cross, y, z;
            std::size_t j = low;
            std::size_t k = low;
            for (; j < crossEnd; ++j, ++k) {
                cross.Mac(a[j], a[i - j]);
                y.Mac(m[k], n[i - k]);
            }
            for (; k + 1 < reduceEnd; k += 2) {
                z.Mac(m[k], n[i - k]);
                y.Mac(m[k + 1], n[i - k - 1]);
            }
            if (k < reduceEnd) z.Mac(m[k], n[i - k]);
            cross.Double();
            x.Add(cross);
            x.Add(y);
            x.Add(z);
            if (i % 2 == 0) x.Mac(a[i / 2], a[i / 2]);
            if (i < s) {
                m[i] = x.c0 * n0inv;
                x.Mac(m[i], n[0]);
            } else {
                out[i - s] = x.c0;
            }
            x.Shift();
        }
        out[s - 1] = x.c0;
        x.Shift();
        Finish(out, x.c0);
    }

    // out = a R^-1 mod n: leaves Montgomery form.
    void Reduce(Limb* out, const Limb* a) const {
        Accumulator x;
        for (std::size_t i = 0; i < s; ++i) {
            Accumulator y;
            std::size_t j = 0;
            for (; j + 1 < i; j += 2) {
                x.Mac(m[j], n[i - j]);
                y.Mac(m[j + 1], n[i - j - 1]);
            }
            if (j < i) x.Mac(m[j], n[i - j]);
            x.Add(y);
            const Wide sum = Wide{x.c0} + a[i];
            x.c0 = static_cast<Limb>(sum);
            const Wide mid = Wide{x.c1} + static_cast<Limb>(sum >> 64);
            x.c1 = static_cast<Limb>(mid);
            x.c2 += static_cast<Limb>(mid >> 64);
            m[i] = x.c0 * n0inv;
            x.Mac(m[i], n[0]);
            x.Shift();
        }
        for (std::size_t i = s; i < 2 * s; ++i) {
            Accumulator y;
            std::size_t j = i - s + 1;
            for (; j + 1 < s; j += 2) {
                x.Mac(m[j], n[i - j]);
                y.Mac(m[j + 1], n[i - j - 1]);
            }
            if (j < s) x.Mac(m[j], n[i - j]);
            x.Add(y);
            out[i - s] = x.c0;
            x.Shift();
        }
        Finish(out, x.c0);
    }
};

bool TestBit(const BigNum& n, std::size_t bit) { return (n.words[bit / 32] >> (bit % 32)) & 1u; }

}  // namespace

BigNum::~BigNum() { WipeMemory(words.data(), words.size() * sizeof(std::uint32_t)); }

namespace detail {

int ModExpWindowWidth(std::size_t exponentBits) {
    if (exponentBits <= 20) return 1;
    if (exponentBits <= 119) return 3;
    if (exponentBits <= 250) return 4;
    return 5;
}

void BigNumFromBytesOrThrow(const std::uint8_t* bytes, std::size_t length, BigNum& target) {
    while (length != 0 && *bytes == 0) {
        ++bytes;
        --length;
    }
    WipeMemory(target.words.data(), target.words.size() * 4);
    target.words.assign((length + 3) / 4, 0);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t fromEnd = length - 1 - i;
        target.words[fromEnd / 4] |= std::uint32_t{bytes[i]} << (8 * (fromEnd % 4));
    }
    Normalize(target);
}

bool BigNumModExpOrThrow(BigNum& result, const BigNum& base, const BigNum& exponent,
                         const BigNum& modulus) {
    if (modulus.words.empty() || (modulus.words[0] & 1u) == 0) return false;
    const std::size_t s = LimbCount(modulus);
    Scratch n(s);
    ToLimbs(modulus, n.data(), s);

    const std::size_t expBits = BigNumBitLength(exponent);
    if (expBits == 0) {
        // x^0 = 1, taken modulo n like every other result (so 0 when n is 1).
        Limb one = 1;
        Scratch r(s + ModLimbsWork(1, s));
        ModLimbs(&one, 1, n.data(), s, r.data(), r.data() + s);
        FromLimbs(r.data(), s, result);
        return true;
    }

    // One allocation for every intermediate value, wiped as a whole.
    const std::size_t baseLimbs = LimbCount(base);
    const int width = detail::ModExpWindowWidth(expBits);
    const std::size_t tableSize = std::size_t{1} << (width - 1);
    Scratch arena(s * (tableSize + 4) + baseLimbs + s + ModLimbsWork(baseLimbs + s, s));
    Limb* multipliers = arena.data();
    Limb* table = multipliers + s;  // x, x^3, x^5, ... in Montgomery form
    Limb* acc = table + tableSize * s;
    Limb* square = acc + s;
    Limb* plain = square + s;
    Limb* shifted = plain + s;
    Limb* divisionWork = shifted + baseLimbs + s;

    Montgomery mont(n.data(), s, multipliers);

    // x R mod n in one division; this also reduces a base that is not below n.
    ToLimbs(base, shifted + s, baseLimbs);
    ModLimbs(shifted, baseLimbs + s, n.data(), s, table, divisionWork);
    if (tableSize > 1) {
        mont.Square(square, table);
        for (std::size_t i = 1; i < tableSize; ++i) {
            mont.Multiply(table + i * s, table + (i - 1) * s, square);
        }
    }

    // A base below n can stand in plain form for the last window when that window is x
    // itself: acc x R^-1 is then the result, out of Montgomery form, with no final reduction.
    // (Every window of a short exponent such as 65537 or 3 is x.)
    const Limb* plainBase = shifted + s;
    bool plainUsable = baseLimbs < s;
    if (baseLimbs == s) {
        for (std::size_t k = s; k-- > 0;) {
            if (plainBase[k] != n[k]) {
                plainUsable = plainBase[k] < n[k];
                break;
            }
        }
    }
    if (plainUsable) std::copy(plainBase, plainBase + baseLimbs, plain);

    // Left to right: runs of zero bits cost a squaring each; a window of up to `width` bits
    // that starts and ends with a one costs its squarings and one multiplication.
    bool started = false;
    bool montgomeryForm = true;
    std::size_t i = expBits;
    while (i > 0) {
        const std::size_t top = i - 1;
        if (!TestBit(exponent, top)) {
            mont.Square(acc, acc);
            i = top;
            continue;
        }
        std::size_t low = top + 1 >= static_cast<std::size_t>(width) ? top + 1 - width : 0;
        while (!TestBit(exponent, low)) ++low;
        std::size_t value = 0;
        for (std::size_t b = top + 1; b-- > low;) value = (value << 1) | TestBit(exponent, b);
        const Limb* entry = table + (value >> 1) * s;
        if (started) {
            for (std::size_t k = low; k <= top; ++k) mont.Square(acc, acc);
            if (low == 0 && value == 1 && plainUsable) {
                mont.Multiply(acc, acc, plain);
                montgomeryForm = false;
            } else {
                mont.Multiply(acc, acc, entry);
            }
        } else {
            std::copy(entry, entry + s, acc);
            started = true;
        }
        i = low;
    }

    // Out of Montgomery form: multiply by 1, i.e. reduce acc as it stands.
    if (montgomeryForm) mont.Reduce(acc, acc);
    FromLimbs(acc, s, result);
    return true;
}

}  // namespace detail

bool BigNumFromBytes(const std::uint8_t* bytes, std::size_t length, BigNum& target) {
    try {
        detail::BigNumFromBytesOrThrow(bytes, length, target);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::size_t BigNumBitLength(const BigNum& number) {
    if (number.words.empty()) return 0;
    return 32 * (number.words.size() - 1) + (32 - __builtin_clz(number.words.back()));
}

std::size_t BigNumByteLength(const BigNum& number) { return (BigNumBitLength(number) + 7) / 8; }

std::size_t BigNumToBytes(const BigNum& number, std::uint8_t* out) {
    const std::size_t length = BigNumByteLength(number);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t fromEnd = length - 1 - i;
        out[i] = static_cast<std::uint8_t>(number.words[fromEnd / 4] >> (8 * (fromEnd % 4)));
    }
    return length;
}

bool BigNumModExp(BigNum& result, const BigNum& base, const BigNum& exponent,
                  const BigNum& modulus) {
    try {
        return detail::BigNumModExpOrThrow(result, base, exponent, modulus);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace tarvik
