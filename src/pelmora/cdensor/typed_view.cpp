#include "typed_view.hpp"

#include <cctype>
#include <cstdlib>

namespace pelmora::py {

namespace {

struct Expected {
    const char* name;  // as it stands in messages
    bool complex;
    std::size_t itemsize;
};

Expected expected(Element e) {
    switch (e) {
        case Element::Double: return {"double", false, sizeof(double)};
        case Element::DoubleComplex: return {"double complex", true, 2 * sizeof(double)};
        case Element::Float: return {"float", false, sizeof(float)};
        case Element::FloatComplex: return {"float complex", true, 2 * sizeof(float)};
    }
    return {"double", false, sizeof(double)};
}

// How a format letter is named in a mismatch message; null for letters outside the
// grammar this module understands.
const char* describe(char letter, bool complex) {
    switch (letter) {
        case '?': return "'bool'";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return complex ? "'complex float'" : "'float'";
        case 'd': return complex ? "'complex double'" : "'double'";
        case 'g': return complex ? "'complex long double'" : "'long double'";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        case 'T': return "a struct";
        default: return nullptr;
    }
}

// Size of one real value of a floating-point letter; 0 for any other letter.
std::size_t real_size(char letter, bool standard_sizes) {
    switch (letter) {
        case 'f': return standard_sizes ? 4 : sizeof(float);
        case 'd': return standard_sizes ? 8 : sizeof(double);
        case 'g': return sizeof(long double);
        default: return 0;
    }
}

bool mismatch(const Expected& want, const char* got) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 want.name, "'", got);
    return false;
}

// True when fmt describes exactly one value of the wanted kind and size. Values are
// matched by kind and size, not by letter. A repeat count of one is accepted; any
// other count, or more than one value, is a mismatch. The letter is judged before the
// count, so that a letter this module cannot read is named as such whatever stands
// before it (NumPy exports text arrays as "<count>w").
bool format_matches(const char* fmt, const Expected& want) {
    const char* p = fmt != nullptr ? fmt : "B";  // no format means unsigned bytes
    bool standard_sizes = false;
    switch (*p) {
        case '@':
        case '^': ++p; break;
        case '=':
        case '<': standard_sizes = true; ++p; break;
        case '>':
        case '!':
            PyErr_SetString(PyExc_ValueError,
                            "Big-endian buffer not supported on little-endian compiler");
            return false;
        default: break;
    }
    long count = 1;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        char* end = nullptr;
        count = std::strtol(p, &end, 10);
        p = end;
    }
    bool complex = false;
    if (*p == 'Z') {
        complex = true;
        ++p;
    }
    const char letter = *p;
    const char* got = describe(letter, complex);
    if (letter != '\0' && got == nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "Does not understand character buffer dtype format string ('%c')", letter);
        return false;
    }
    if (count != 1) return mismatch(want, "an array of several values");
    if (letter == '\0') return mismatch(want, "an empty format");
    const std::size_t size = real_size(letter, standard_sizes) * (complex ? 2 : 1);
    if (size == 0 || complex != want.complex || size != want.itemsize) return mismatch(want, got);
    if (p[1] != '\0') return mismatch(want, "a struct");
    return true;
}

}  // namespace

bool TypedView::acquire(PyObject* obj, Element type) {
    reset();
    if (!buffer_.acquire_with(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE))
        return false;
    const Expected want = expected(type);
    if (buffer_.ndim() != 1) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                     buffer_.ndim());
        reset();
        return false;
    }
    if (!format_matches(buffer_.raw_format(), want)) {
        reset();
        return false;
    }
    // Only an exporter that ignores its own format could fail this.
    if (static_cast<std::size_t>(buffer_.itemsize()) != want.itemsize) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zd bytes) does not match size of '%s' (%zu bytes)",
                     buffer_.itemsize(), want.name, want.itemsize);
        reset();
        return false;
    }
    size_ = static_cast<std::size_t>(buffer_.shape(0));
    return true;
}

void TypedView::reset() noexcept {
    buffer_.release();
    size_ = 0;
}

}  // namespace pelmora::py
