// Number conversions with the interpreter's own protocols and this module's messages.
#pragma once

#include "py_ref.hpp"

#include <cstdint>

namespace pelmora::py {

// Integer protocol: an int as it is, anything else through its __int__ (2.5 gives 2).
bool to_int32(PyObject* o, std::int32_t* out);

// A Python int as an unsigned 64-bit size; a negative value fails with
// OverflowError "can't convert negative value to uint64_t".
bool to_uint64(PyObject* o, std::uint64_t* out);

// obj.<name>, read as an attribute and converted to an unsigned 64-bit size.
bool size_attribute(PyObject* obj, PyObject* name, std::uint64_t* out);

}  // namespace pelmora::py
