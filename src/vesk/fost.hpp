// vesk.fost: unique integer ids: snowflake and timestamp generators, decoding,
// a factory.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"

#include <atomic>

namespace vesk::fost {

// Interned names the module reads from its own namespace or from objects.
enum Name : std::size_t {
    kNameEpoch,
    kNameIdps,
    kNameTime,
    kNameDatetime,
    kNameThreading,
    kNameSfid,
    kNameTsid,
    kNameLock,
    kNameFromtimestamp,
    kNameNow,
    kNameStrftime,
    kNameGetid,
    kNameEnter,
    kNameExit,
    kNameSfWid,
    kNameSfDcid,
    kNameSfSequence,
    kNameSfLastTimestamp,
    kNameSfLock,
    kNameSfTs,
    kNameTsWid,
    kNameTsLastts,
    kNameTsLock,
    kNameTsTs,
    kNameCount,
};

inline constexpr std::array<const char*, kNameCount> kSpelling = {
    "EPOCH",
    "IDPS",
    "time",
    "datetime",
    "threading",
    "SFID",
    "TSID",
    "Lock",
    "fromtimestamp",
    "now",
    "strftime",
    "getid",
    "__enter__",
    "__exit__",
    "_SFID__wid",
    "_SFID__dcid",
    "_SFID__sequence",
    "_SFID__last_timestamp",
    "_SFID__lock",
    "_SFID__ts",
    "_TSID__wid",
    "_TSID__lastts",
    "_TSID__lock",
    "_TSID__ts",
};

// What the hot paths need to know about the module's bindings, kept current by
// a dictionary watcher on the module namespace and on the `time` module's
// namespace.  While a binding is the one made at load (or a plain int, for
// EPOCH and IDPS) the paths use the copy here and touch no shared object;
// otherwise they read the namespace as written.  Every field is atomic: the
// watcher writes from whichever thread rebinds a name.
struct Bindings {
    std::atomic<bool> claimed{false};
    // Identities only, never dereferenced here; the module state owns them.
    std::atomic<PyObject*> module_dict{nullptr};
    std::atomic<PyObject*> time_dict{nullptr};
    std::atomic<PyObject*> time_module{nullptr};
    std::atomic<PyObject*> time_function{nullptr};
    std::atomic<PyObject*> datetime_class{nullptr};

    std::atomic<bool> time_is_loaded{false};      // global `time` is the module imported at load
    std::atomic<bool> clock_is_loaded{false};     // and its `time` is the original clock
    std::atomic<bool> datetime_is_loaded{false};  // global `datetime` is the class imported at load
    std::atomic<bool> epoch_is_word{false};
    std::atomic<bool> idps_is_word{false};
    std::atomic<long long> epoch{0};
    std::atomic<long long> idps{0};

    // Every path back to the namespace: the module is going away, or the
    // watcher saw a change it cannot follow.
    void distrust()
    {
        time_is_loaded.store(false);
        clock_is_loaded.store(false);
        datetime_is_loaded.store(false);
        epoch_is_word.store(false);
        idps_is_word.store(false);
    }
};

struct State {
    Ref function_type;
    Names<kNameCount> names;
    // Bound at load; the fast paths compare the current bindings against them.
    Ref time_module;
    Ref time_function;
    Ref datetime_class;
    // The lock type of `threading.Lock()` and its context-manager methods,
    // fixed for the process because the type is immutable.
    Ref lock_type;
    Ref lock_enter;
    Ref lock_exit;
    // Their C functions, when they take the usual forms, called without the
    // descriptor's argument packing.
    PyCFunctionWithKeywords lock_acquire = nullptr;
    PyCFunction lock_release = nullptr;
    Ref no_args;    // ()
    Ref exit_args;  // (None, None, None)
    // Version tag of the last class found to keep SFID's attribute access
    // ordinary (see plain_sfid_type); 0 for none.
    std::atomic<unsigned int> plain_sfid_version{0};
    Ref stamp_format;  // "%y%m%d%H%M%S%f"
    Ref width_two;     // "02d"
    Ref empty;         // ""
    Ref repr_text;     // "id generator"
    Ref thousand;      // 1000
    Ref thousand_f;    // 1e3
    Bindings* bindings = nullptr;  // null when no watcher could be had
    int watcher = -1;

    ~State()
    {
        if (bindings != nullptr) bindings->distrust();
        if (watcher >= 0) {
            PyObject* pending = PyErr_GetRaisedException();
            if (PyDict_ClearWatcher(watcher) < 0) PyErr_Clear();
            PyErr_SetRaisedException(pending);
        }
    }
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        Py_VISIT(time_module.get());
        Py_VISIT(datetime_class.get());
        return 0;
    }
    void clear()
    {
        if (bindings != nullptr) bindings->distrust();
        function_type.reset();
        time_module.reset();
        datetime_class.reset();
    }
};

}  // namespace vesk::fost
