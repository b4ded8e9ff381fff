// strfid, which decodes a snowflake id into its readable text, and the
// factory generator.
#include "fost/fost.hpp"
#include "fost/readable.hpp"

namespace vesk::fost {

namespace {

// Splits the id by shifting and masking: bits 22 and up are the time counted from the module's
// epoch, bits 17 to 21 dcid, bits 12 to 16 wid, and the low bits the sequence. For example,
// 21372935 gives 5 plus the epoch, dcid 3, wid 2 and, if IDPS is 4095, sequence 7.
PyObject* strfid(Call& call)
{
    const Num raw = Num::borrowed(call.arg[0]);
    const Num timestamp = add(shift_right(raw, 22), epoch(call));
    // Each result is tested before the next step, so a failure returns null at once.
    if (!timestamp.ok()) return nullptr;
    const Num dcid = bit_and(shift_right(raw, 17), Num::word(31));
    if (!dcid.ok()) return nullptr;
    const Num wid = bit_and(shift_right(raw, 12), Num::word(31));
    if (!wid.ok()) return nullptr;
    const Num sequence = bit_and(raw, idps(call));
    if (!sequence.ok()) return nullptr;
    // This order fixes the indexes that field takes: 0 is dcid, 1 wid, 2 sequence.
    const Num* fields[3] = {&dcid, &wid, &sequence};
    // Captures locals by reference, so it must not outlive this call.
    auto field = [&](int i) -> Num {
        Ref object = fields[i]->boxed();
        return Num::object(std::move(object));
    };
    return readable(call, timestamp, field, false).release();
}

constexpr Param kStrfidParams[] = {{"rawid", Check::Int, "int"}};
}  // namespace

const FunctionDef kStrfid = {.name = "strfid", .params = kStrfidParams, .body = strfid};

namespace {

constexpr const char kGeneratorDoc[] =
    "\n    Generates an ID object using the provided worker ID and optional data center ID.\n"
    "    Args:\n"
    "        wid (int): The worker ID.\n"
    "        dcid (int, optional): The data center ID. Defaults to 0.\n"
    "    Returns:\n"
    "        ID: An instance of the ID generator class initialized with the given IDs.\n"
    "    ";

PyObject* generator(Call& call)
{
    const State& state = call.state<State>();
    Ref instance;
    // The match is exact: "TS" or an unknown text takes the SFID branch.
    if (PyUnicode_CompareWithASCIIString(call.arg[2], "ts") == 0) {
        Ref tsid = global(call.module(), state.names[kNameTsid]);
        if (!tsid) return nullptr;
        // Only wid is passed on; dcid has no effect here.
        instance = Ref::steal(PyObject_CallOneArg(tsid.get(), call.arg[0]));
    } else {
        Ref sfid = global(call.module(), state.names[kNameSfid]);
        if (!sfid) return nullptr;
        PyObject* args[2] = {call.arg[0], call.arg[1]};
        instance = Ref::steal(PyObject_Vectorcall(sfid.get(), args, 2, nullptr));
    }
    if (!instance) return nullptr;
    // The caller gets the getid attribute, not the instance; a bound method keeps its instance
    // alive after the local reference goes.
    return PyObject_GetAttr(instance.get(), state.names[kNameGetid]);
}

constexpr Param kGeneratorParams[] = {
    {"wid", Check::Int, "int", Default::integer_(0)},
    {"dcid", Check::Int, "int", Default::given()},
    {"gtype", Check::Str, "str", Default::str("sf")},
};
}  // namespace

const FunctionDef kGenerator = {
    .name = "generator", .params = kGeneratorParams, .body = generator, .doc = kGeneratorDoc};

}  // namespace vesk::fost
