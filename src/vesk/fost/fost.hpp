// vesk.fost: unique integer ids: snowflake and timestamp generators, decoding,
// a factory.  The module state, its names, and what each unit gives the
// set-up in module.cpp.
#pragma once

#include "core/classes.hpp"
#include "core/guard.hpp"
#include "core/module.hpp"
#include "fost/number.hpp"

#include <cstdint>


namespace vesk::fost {

// Interned names the module reads from its own namespace or from objects.
// One list gives both the enum and the spellings.
#define VESK_FOST_NAMES(X)                          \
    X(Epoch, "EPOCH")                               \
    X(Idps, "IDPS")                                 \
    X(Time, "time")                                 \
    X(Datetime, "datetime")                         \
    X(Threading, "threading")                       \
    X(Sfid, "SFID")                                 \
    X(Tsid, "TSID")                                 \
    X(Lock, "Lock")                                 \
    X(Fromtimestamp, "fromtimestamp")               \
    X(Now, "now")                                   \
    X(Strftime, "strftime")                         \
    X(Getid, "getid")                               \
    X(Enter, "__enter__")                           \
    X(Exit, "__exit__")                             \
    X(Release, "release")                           \
    X(SfWid, "_SFID__wid")                          \
    X(SfDcid, "_SFID__dcid")                        \
    X(SfSequence, "_SFID__sequence")                \
    X(SfLastTimestamp, "_SFID__last_timestamp")     \
    X(SfLock, "_SFID__lock")                        \
    X(SfTs, "_SFID__ts")                            \
    X(TsWid, "_TSID__wid")                          \
    X(TsLastts, "_TSID__lastts")                    \
    X(TsLock, "_TSID__lock")                        \
    X(TsTs, "_TSID__ts")

enum Name : std::size_t {
#define VESK_NAME_ENUM(id, text) kName##id,
    VESK_FOST_NAMES(VESK_NAME_ENUM)
#undef VESK_NAME_ENUM
    kNameCount,
};

inline constexpr std::array<const char*, kNameCount> kSpelling = {
#define VESK_NAME_TEXT(id, text) text,
    VESK_FOST_NAMES(VESK_NAME_TEXT)
#undef VESK_NAME_TEXT
};

// The objects the module state owns, one list for the members and for the
// collector's traverse and clear.
#define VESK_FOST_STATE_REFS(X)                                                   \
    X(time_module)     /* bound at load; the fast paths stand for them */        \
    X(time_function)                                                              \
    X(datetime_class)                                                             \
    X(sfid_class)      /* SFID as built, whose instances may take the fast path */ \
    X(lock_type)       /* type(threading.Lock()) when it is immutable */          \
    X(lock_enter)      /* and its __enter__ and release */                        \
    X(lock_release)                                                               \
    X(stamp_format)    /* "%y%m%d%H%M%S%f" */                                     \
    X(width_two)       /* "02d" */                                                \
    X(empty)           /* "" */                                                   \
    X(repr_text)       /* "id generator" */                                       \
    X(thousand)        /* 1000 */                                                 \
    X(thousand_f)      /* 1e3 */

struct State : ModuleState<State, kNameCount> {
    VESK_STATE_REFS(VESK_FOST_STATE_REFS)
    // The core's guards are armed for the bindings and for SFID.
    bool guarded = false;
    // Rebindings of EPOCH and IDPS are counted, so copies may be kept.
    bool counted = false;
    std::uint64_t serial = 0;  // tells this module instance from any other

    void before_clear() { guarded = false; }
};

// ---------------------------------------------------------------- guards
//
// The fast paths assume the bindings `time` and `datetime` of this module
// and `time` of the time module are the ones made at load, and that SFID is
// as built.  The core's guards watch them (armed in module.cpp); once any of
// them changes, the general path runs for the rest of the process.

inline bool clock_is_loaded(const State& state) { return state.guarded && guard::bindings_unchanged(); }
inline bool datetime_is_loaded(const State& state) { return state.guarded && guard::bindings_unchanged(); }

// ---------------------------------------------------------------- helpers the units share

inline Ref get(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

inline Ref call_method(PyObject* self, PyObject* name)
{
    PyObject* args[2] = {nullptr, self};
    return Ref::steal(PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A module int, read by name now.
inline Num epoch(const Call& call) { return Num::object(global(call.module(), call.state<State>().names[kNameEpoch])); }
inline Num idps(const Call& call) { return Num::object(global(call.module(), call.state<State>().names[kNameIdps])); }

// ---------------------------------------------------------------- what the units give the set-up

// localtime.cpp: datetime's local-time digits, computed without it.
void put_digits(char* out, long long value, int width);
bool local_digits(long long seconds, char* out);
bool stamp_of_milliseconds(long long ms, char* out);

// sfid.cpp: SFID, and what TSID shares with it.
extern const ClassDef kSfid;
Ref new_lock(const Call& call);
PyObject* repr(Call& call);

// tsid.cpp
extern const ClassDef kTsid;

// decode.cpp: strfid and generator.
extern const FunctionDef kStrfid;
extern const FunctionDef kGenerator;

}  // namespace vesk::fost
