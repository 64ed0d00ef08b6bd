/*
 * Turns each code table of codes.hpp into a Python dict from name to integer code and puts it on
 * the module behind a read-only proxy. export_codes chains the tables with &&, so the first
 * failure ends the export with false.
 */
#include "codes.hpp"

#include "py_ref.hpp"

namespace pelmora::spectral {

namespace {

// table as a read-only mapping name -> code, the module's attribute `attribute`.
template <class E, std::size_t N>
bool add_mapping(PyObject* module, const char* attribute, const Code<E> (&table)[N]) {
    py::Ref names = py::Ref::steal(PyDict_New());
    if (!names) return false;
    for (const Code<E>& c : table) {
        // A null name becomes the key None. borrow adds a reference to it, which balances the one
        // Ref drops.
        py::Ref key = c.name != nullptr ? py::Ref::steal(PyUnicode_FromString(c.name))
                                        : py::Ref::borrow(Py_None);
        py::Ref code = py::Ref::steal(PyLong_FromLong(static_cast<long>(c.value)));
        if (!key || !code || PyDict_SetItem(names.get(), key.get(), code.get()) < 0) return false;
    }
    py::Ref mapping = py::Ref::steal(PyDictProxy_New(names.get()));
    // PyModule_AddObject steals the reference only when it succeeds.
    if (!mapping || PyModule_AddObject(module, attribute, mapping.get()) < 0) return false;
    // The module owns this reference now; dropping it here as well would count it down twice.
    mapping.release();
    return true;
}

}  // namespace

bool export_codes(PyObject* module) {
    return add_mapping(module, "DETREND", detrend_codes) &&
           add_mapping(module, "COMBINE", combine_codes) &&
           add_mapping(module, "SPECTRUM_FORM", form_codes) &&
           add_mapping(module, "TAPER_COMBINE", taper_combine_codes) &&
           add_mapping(module, "LOMB_NORMALIZATION", normalization_codes) &&
           add_mapping(module, "WAVELET_OUTPUT", wavelet_output_codes);
}

}  // namespace pelmora::spectral
