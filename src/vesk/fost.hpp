// vesk.fost: unique integer ids: snowflake and timestamp generators, decoding,
// a factory.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"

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
    X(function_type)                                                              \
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

struct State {
    Names<kNameCount> names;
#define VESK_STATE_MEMBER(member) Ref member;
    VESK_FOST_STATE_REFS(VESK_STATE_MEMBER)
#undef VESK_STATE_MEMBER
    // The core's guards are armed for the bindings and for SFID.
    bool guarded = false;
    // Rebindings of EPOCH and IDPS are counted, so copies may be kept.
    bool counted = false;
    std::uint64_t serial = 0;  // tells this module instance from any other

    int traverse(visitproc visit, void* arg)
    {
#define VESK_STATE_VISIT(member) Py_VISIT(member.get());
        VESK_FOST_STATE_REFS(VESK_STATE_VISIT)
#undef VESK_STATE_VISIT
        return 0;
    }
    void clear()
    {
        guarded = false;
#define VESK_STATE_CLEAR(member) member.reset();
        VESK_FOST_STATE_REFS(VESK_STATE_CLEAR)
#undef VESK_STATE_CLEAR
    }
};

}  // namespace vesk::fost
