// The codes by which Python names the engine's choices: for each enum the engine decodes,
// one table of the names Python uses beside its enumerators. The module exports each
// table as a read-only mapping (DETREND, COMBINE, ...), and an entry point takes exactly
// the codes in it.
#pragma once

#include <Python.h>

#include <lomb_scargle.hpp>
#include <segment_spectra.hpp>
#include <segment_sums.hpp>
#include <segment_transform.hpp>
#include <taper_sums.hpp>
#include <wavelet_bank.hpp>

#include <cstddef>

namespace pelmora::spectral {

// One choice: its Python name (null: Python's None) and the engine's enumerator.
template <class E>
struct Code {
    const char* name;
    E value;
};

inline constexpr Code<Detrend> detrend_codes[] = {
    {nullptr, Detrend::none}, {"constant", Detrend::constant}, {"linear", Detrend::linear}};

inline constexpr Code<Combine> combine_codes[] = {
    {"sum", Combine::sum}, {"per_segment", Combine::per_segment},
    {"max", Combine::max}, {"min", Combine::min}};

inline constexpr Code<SpectrumForm> form_codes[] = {
    {"power", SpectrumForm::power}, {"complex", SpectrumForm::complex},
    {"magnitude", SpectrumForm::magnitude}, {"angle", SpectrumForm::angle}};

inline constexpr Code<TaperCombine> taper_combine_codes[] = {
    {"fixed", TaperCombine::fixed}, {"adaptive", TaperCombine::adaptive},
    {"tapered", TaperCombine::tapered}};

inline constexpr Code<LombNormalization> normalization_codes[] = {
    {"power", LombNormalization::power}, {"normalize", LombNormalization::normalize},
    {"amplitude", LombNormalization::amplitude}};

inline constexpr Code<WaveletOutput> wavelet_output_codes[] = {
    {"complex", WaveletOutput::complex}, {"phase", WaveletOutput::phase},
    {"power", WaveletOutput::power}, {"avg_power", WaveletOutput::avg_power},
    {"itc", WaveletOutput::itc}, {"avg_power_itc", WaveletOutput::avg_power_itc}};

// Whether no enumerator of the table is named twice, nor any name given twice.
template <class E, std::size_t N>
constexpr bool distinct(const Code<E> (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j) {
            if (table[i].value == table[j].value) return false;
            const char *a = table[i].name, *b = table[j].name;
            if (a == nullptr || b == nullptr) {
                if (a == b) return false;
                continue;
            }
            while (*a != '\0' && *a == *b) ++a, ++b;
            if (*a == *b) return false;
        }
    return true;
}
static_assert(distinct(detrend_codes) && distinct(combine_codes) && distinct(form_codes) &&
              distinct(taper_combine_codes) && distinct(normalization_codes) &&
              distinct(wavelet_output_codes));

// The enumerator of a code Python passed; false with ValueError(message) for a code
// the table does not hold.
template <class E, std::size_t N>
bool decode(const Code<E> (&table)[N], int code, E* value, const char* message) {
    for (const Code<E>& c : table)
        if (static_cast<int>(c.value) == code) {
            *value = c.value;
            return true;
        }
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

// Adds the tables to the module as DETREND, COMBINE, SPECTRUM_FORM, TAPER_COMBINE,
// LOMB_NORMALIZATION and WAVELET_OUTPUT; false with the Python error set.
bool export_codes(PyObject* module);

}  // namespace pelmora::spectral
