// Native functions that take their arguments by position or by keyword (METH_FASTCALL |
// METH_KEYWORDS), bound by one table of parameter names per function: the signature as
// Python shows it. A call builds no tuple and no dict; keywords are matched by name only
// when given.
#pragma once

#include "py_ref.hpp"

#include <Python.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

namespace pelmora::py {

// Where one argument goes. Its type says how the value is read, as the PyArg_ParseTuple
// unit beside each constructor would read it, except that integers are taken through
// __index__ and an unsigned one refuses a negative value instead of wrapping it.
class ArgumentTarget {
public:
    ArgumentTarget(PyObject** to) : kind_(Kind::object), to_(to) {}          // O (borrowed)
    ArgumentTarget(unsigned long long* to) : kind_(Kind::count), to_(to) {}  // K
    ArgumentTarget(long long* to) : kind_(Kind::offset), to_(to) {}          // L
    ArgumentTarget(int* to) : kind_(Kind::integer), to_(to) {}               // i
    ArgumentTarget(bool* to) : kind_(Kind::flag), to_(to) {}                 // p
    ArgumentTarget(double* to) : kind_(Kind::real), to_(to) {}               // d
    ArgumentTarget(const char** to) : kind_(Kind::text), to_(to) {}          // s

    // Stores value; false with the Python error set (TypeError naming `expected()`,
    // OverflowError, or ValueError for a string holding a null character).
    bool read(PyObject* value) const {
        switch (kind_) {
        case Kind::object:
            *static_cast<PyObject**>(to_) = value;
            return true;
        case Kind::count: {
            Ref index = Ref::steal(PyNumber_Index(value));
            if (!index) return false;
            const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            *static_cast<unsigned long long*>(to_) = v;
            return true;
        }
        case Kind::offset: {
            Ref index = Ref::steal(PyNumber_Index(value));
            if (!index) return false;
            const long long v = PyLong_AsLongLong(index.get());
            if (v == -1 && PyErr_Occurred()) return false;
            *static_cast<long long*>(to_) = v;
            return true;
        }
        case Kind::integer: {
            Ref index = Ref::steal(PyNumber_Index(value));
            if (!index) return false;
            const long v = PyLong_AsLong(index.get());
            if (v == -1 && PyErr_Occurred()) return false;
            if (v < INT_MIN || v > INT_MAX) {
                PyErr_SetString(PyExc_OverflowError, "value does not fit in a C int");
                return false;
            }
            *static_cast<int*>(to_) = static_cast<int>(v);
            return true;
        }
        case Kind::flag: {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) return false;
            *static_cast<bool*>(to_) = truth != 0;
            return true;
        }
        case Kind::real: {
            const double v = PyFloat_AsDouble(value);
            if (v == -1.0 && PyErr_Occurred()) return false;
            *static_cast<double*>(to_) = v;
            return true;
        }
        case Kind::text: {
            if (!PyUnicode_Check(value)) {
                PyErr_SetString(PyExc_TypeError, "not a str");
                return false;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(value, &size);
            if (text == nullptr) return false;
            if (std::strlen(text) != static_cast<std::size_t>(size)) {
                PyErr_SetString(PyExc_ValueError, "embedded null character");
                return false;
            }
            *static_cast<const char**>(to_) = text;
            return true;
        }
        }
        return false;
    }

    // The Python type a TypeError names.
    const char* expected() const {
        switch (kind_) {
        case Kind::count:
        case Kind::offset:
        case Kind::integer: return "int";
        case Kind::real: return "float";
        case Kind::text: return "str";
        default: return "object";
        }
    }

private:
    enum class Kind { object, count, offset, integer, flag, real, text };
    Kind kind_;
    void* to_;
};

// A native function's name and parameters, the latter written as in its signature:
// "x, y, window, kept=None". Every parameter may be given by position or by keyword;
// those written "=None" are optional (after the required ones) and default to None.
class Signature {
public:
    // The most parameters a function may have.
    static constexpr std::size_t most = 24;

    constexpr Signature(const char* function, const char* parameters)
        : function_(function), parameters_(parameters), count_(count_of(parameters)),
          required_(required_of(parameters)) {}

    constexpr const char* function() const { return function_; }
    constexpr std::size_t count() const { return count_; }

    // The docstring from which Python reads the signature (inspect.signature, help):
    // "name($module, x, y)\n--\n\n" and then doc.
    std::string docstring(const char* doc) const {
        return std::string(function_) + "($module" + (count_ > 0 ? ", " : "") + parameters_ +
               ")\n--\n\n" + doc;
    }

    // Binds a vectorcall's arguments (nargs by position, then one per name in kwnames)
    // to targets, one per parameter in order; false with TypeError (or the reading's
    // error) set otherwise.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::initializer_list<ArgumentTarget> targets) const {
        if (targets.size() != count_) {
            PyErr_Format(PyExc_SystemError, "%s() binds %zu of its %zu parameters", function_,
                         targets.size(), count_);
            return false;
        }
        if (static_cast<std::size_t>(nargs) > count_) {
            PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)",
                         function_, count_, nargs);
            return false;
        }
        PyObject* values[most] = {};
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const std::size_t i = index_of(key);
            if (i == count_) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             function_, key);
                return false;
            }
            if (values[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                             function_, key);
                return false;
            }
            values[i] = args[nargs + k];
        }
        std::size_t i = 0;
        for (const ArgumentTarget& target : targets) {
            PyObject* value = values[i];
            if (value == nullptr && i < required_) {
                char name[64];
                PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                             function_, name_at(i, name, sizeof name), i + 1);
                return false;
            }
            if (value == nullptr) value = Py_None;
            if (!target.read(value)) {
                explain(i, target, value);
                return false;
            }
            ++i;
        }
        return true;
    }

private:
    static constexpr bool ends_name(char c) { return c == ',' || c == '=' || c == '\0'; }

    // The number of parameters. Thrown during constant evaluation, the errors make a
    // constexpr signature that bind() could not serve fail to compile.
    static constexpr std::size_t count_of(const char* p) {
        if (*p == '\0') return 0;
        std::size_t n = 1;
        bool optional_before = false, optional = false;
        for (;; ++p) {
            if (*p == '=') optional = true;
            if (*p != ',' && *p != '\0') continue;
            if (optional_before && !optional) throw "a required parameter after an optional one";
            optional_before = optional;
            optional = false;
            if (*p == '\0') break;
            ++n;
        }
        return n <= most ? n : throw "more parameters than bind() holds";
    }

    // The parameters before the first "=" (the optional ones come last).
    static constexpr std::size_t required_of(const char* p) {
        if (*p == '\0') return 0;
        std::size_t begun = 1;
        for (; *p != '\0'; ++p) {
            if (*p == '=') return begun - 1;
            begun += *p == ',';
        }
        return begun;
    }

    // The index of the parameter named key, or count_.
    std::size_t index_of(PyObject* key) const {
        Py_ssize_t size = 0;
        const char* wanted = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
        if (wanted == nullptr) {
            PyErr_Clear();
            return count_;
        }
        const char* p = parameters_;
        for (std::size_t i = 0; i < count_; ++i) {
            while (*p == ' ' || *p == ',') ++p;
            const char* start = p;
            while (!ends_name(*p)) ++p;
            if (p - start == size && std::memcmp(start, wanted, p - start) == 0) return i;
            while (*p != ',' && *p != '\0') ++p;
        }
        return count_;
    }

    // Parameter i's name, copied into buffer (cut to its size).
    const char* name_at(std::size_t i, char* buffer, std::size_t size) const {
        const char* p = parameters_;
        for (std::size_t k = 0;; ++k) {
            while (*p == ' ' || *p == ',') ++p;
            std::size_t n = 0;
            for (; !ends_name(*p); ++p)
                if (k == i && n + 1 < size) buffer[n++] = *p;
            if (k == i) {
                buffer[n] = '\0';
                return buffer;
            }
            while (*p != ',' && *p != '\0') ++p;
        }
    }

    // Names the argument in a TypeError or OverflowError from reading it.
    void explain(std::size_t i, const ArgumentTarget& target, PyObject* value) const {
        char name[64];
        name_at(i, name, sizeof name);
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.100s", function_,
                         name, target.expected(), Py_TYPE(value)->tp_name);
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is out of range", function_,
                         name);
        }
    }

    const char* function_;
    const char* parameters_;
    std::size_t count_;
    std::size_t required_;
};

}  // namespace pelmora::py
