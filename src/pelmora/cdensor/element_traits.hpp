// What distinguishes CDensor (float64) from CDensor32 (float32); everything else is shared.
#pragma once

#include "module_state.hpp"
#include "typed_view.hpp"

namespace pelmora::py {

// Compile-time choices for the double precision class. T and real must describe the same element
// type, because install_window acquires the buffer as real and then reads it as T.
struct Float64Traits {
    using T = double;
    static constexpr const char* type_name = "pelmora.cdensor.CDensor";
    static constexpr const char* short_name = "CDensor";
    static constexpr const char* dtype_message = "This Densor only supports 64 bit floats";
    static constexpr Element real = Element::Double;
    static constexpr Element complex = Element::DoubleComplex;
    static constexpr bool cast_window = false;
    // A function, not a constant: the name is still null until init_constants has run at import.
    static PyObject* float_name() { return names.float64; }
    static PyObject* complex_name() { return names.complex128; }
    static PyObject* default_dtype() { return defaults.float64; }
};

// Must offer the same members as Float64Traits, since the shared templates use either one.
struct Float32Traits {
    using T = float;
    static constexpr const char* type_name = "pelmora.cdensor.CDensor32";
    static constexpr const char* short_name = "CDensor32";
    static constexpr const char* dtype_message = "This Densor only supports 32 bit floats";
    static constexpr Element real = Element::Float;
    static constexpr Element complex = Element::FloatComplex;
    static constexpr bool cast_window = true;  // the window is rounded to float32 once
    static PyObject* float_name() { return names.float32; }
    static PyObject* complex_name() { return names.complex64; }
    // Filled near the end of module execution, once numpy has been imported.
    static PyObject* default_dtype() { return defaults.float32; }
};

}  // namespace pelmora::py
