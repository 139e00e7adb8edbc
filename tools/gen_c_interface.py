"""The C interface's part of the interface generator (tools/gen_binding.py runs it).

From the same description as the binding (src/ffi/export/binding/interface.json) it writes:

- the structures, value macros and layout checks of the public header include/teleop/teleop.h,
  each between a "BEGIN generated" and an "END generated" line; the rest of the header (the
  functions and their conventions) is written by hand;
- src/ffi/export/c/gen_convert.hpp: the member-by-member conversions between those
  structures and the handles' records, with the member counts of both sides checked.

What the description holds for the C side:

- a record's "c" entry: the structure's name and doc, its direction ("from_c" or "to_c", the
  conversion's name), its members in structure order, each naming the record field it
  carries ("safety.slew" for a field of a nested record) with its trailing comment and
  options, and "fixed": the C++ value of every record member the structure does not carry;
- a record's "cpp_only": record members that only the C++ side has (the binding does not
  carry them either);
- an enumeration's "c" entry: its values as macros ("values") or as words ("words"), what
  any other value means ("otherwise") and the conversion's name;
- "c_interface": the structures that stand for no record (callback tables, arrays, frame
  views) with their C member types, and the order of the header's generated sections.

Member options: "count" (a sequence is a pointer and this count member; NULL reads as no
entries), "none_if" ("zero", "negative", "empty": an optional value is absent then),
"not_positive" (the value used instead of 0, negative numbers and NaN), "name" (the member's
own name, by default the field's), "above" (comment lines above the member).
"""

from __future__ import annotations

import os
import re

C_SCALARS = {
    "bool": ("bool", 1, "bool"),
    "u8": ("uint8_t", 1, "std::uint8_t"),
    "u32": ("uint32_t", 4, "std::uint32_t"),
    "i32": ("int32_t", 4, "std::int32_t"),
    "u64": ("uint64_t", 8, "std::uint64_t"),
    "f64": ("double", 8, "double"),
}
C_SIZES = {"bool": 1, "uint8_t": 1, "int8_t": 1, "uint16_t": 2, "int16_t": 2, "uint32_t": 4, "int32_t": 4,
           "uint64_t": 8, "int64_t": 8, "double": 8, "size_t": 8}

HEADER_PATH = "include/teleop/teleop.h"
BEGIN = "/* BEGIN generated from interface.json by tools/gen_binding.py: {} */"
END = "/* END generated: {} */"


class DescriptionError(ValueError):
    pass


def _split_member(entry):
    """[field, doc?, options?] of a record's structure."""
    field = entry[0]
    doc = entry[1] if len(entry) > 1 else None
    opts = entry[2] if len(entry) > 2 else {}
    return field, doc, opts


class Member:
    """One member of a C structure: its C declaration and, for a record's structure, the
    field it carries and how."""

    def __init__(self, name: str, ctype: str, doc: str | None = None, above=None, field: str | None = None,
                 ftype=None, opts=None):
        self.name, self.ctype, self.doc, self.above = name, ctype, doc, above or []
        self.field, self.ftype, self.opts = field, ftype, opts or {}

    def size(self) -> int:
        if "*" in self.ctype:
            return 8
        if self.ctype not in C_SIZES:
            raise DescriptionError(f"member {self.name}: no size known for C type {self.ctype}")
        return C_SIZES[self.ctype]

    def declaration(self) -> str:
        if "(*)" in self.ctype:
            return self.ctype.replace("(*)", f"(*{self.name})", 1) + ";"
        return f"{self.ctype} {self.name};"


class CStruct:
    def __init__(self, name: str, doc, members: list[Member], record: dict | None = None, c: dict | None = None):
        self.name, self.doc, self.members = name, _lines(doc), members
        self.record, self.c = record, c or {}

    def layout(self) -> tuple[int, list[int]]:
        offsets, at, most = [], 0, 1
        for m in self.members:
            size = m.size()
            at = (at + size - 1) // size * size
            offsets.append(at)
            at += size
            most = max(most, size)
        return (at + most - 1) // most * most, offsets


def _lines(doc) -> list[str]:
    if doc is None:
        return []
    return doc if isinstance(doc, list) else [doc]


class CInterface:
    def __init__(self, itf, parse_type):
        self.itf = itf
        self.parse_type = parse_type
        desc = itf.desc
        self.records = {r["name"]: r for r in desc["records"]}
        self.enums = {e["name"]: e for e in desc["enums"]}
        self.structs: dict[str, CStruct] = {}
        self.struct_of_record: dict[str, str] = {}
        cdesc = desc.get("c_interface", {})
        for r in desc["records"]:
            if "c" in r:
                self.struct_of_record[r["name"]] = r["c"]["struct"]
        for r in desc["records"]:
            if "c" in r:
                self._add(self._record_struct(r))
        for s in cdesc.get("structs", []):
            members = [Member(m[0], m[1], m[2] if len(m) > 2 else None, (m[3] if len(m) > 3 else {}).get("above"))
                       for m in s["members"]]
            self._add(CStruct(s["struct"], s["doc"], members))
        self.sections: dict[str, list[str]] = cdesc.get("sections", {})
        for section, items in self.sections.items():
            for item in items:
                if item not in self.structs and not (item in self.enums and "c" in self.enums[item]):
                    raise DescriptionError(f"section {section}: {item} is neither a C structure nor an enumeration "
                                           "with a C form")
        listed = {i for items in self.sections.values() for i in items}
        for name in self.structs:
            if name not in listed:
                raise DescriptionError(f"{name} is in no section of the header")

    def _add(self, s: CStruct):
        if s.name in self.structs:
            raise DescriptionError(f"{s.name} is described twice")
        self.structs[s.name] = s

    # -- a record's structure

    def field_type(self, record: dict, path: str):
        parse_type = self.parse_type
        rec = record
        parts = path.split(".")
        for i, part in enumerate(parts):
            found = [f for f in rec["fields"] if f[0] == part]
            if not found:
                raise DescriptionError(f"{record['name']}: no field {path}")
            t = parse_type(found[0][1])
            if i + 1 < len(parts):
                if not isinstance(t, str) or t not in self.records:
                    raise DescriptionError(f"{record['name']}: {'.'.join(parts[:i + 1])} is not a record")
                rec = self.records[t]
        return t

    def _record_struct(self, r: dict) -> CStruct:
        c = r["c"]
        if ("from_c" in c) == ("to_c" in c):
            raise DescriptionError(f"{c['struct']}: give exactly one of from_c and to_c")
        members = []
        for entry in c["members"]:
            field, doc, opts = _split_member(entry)
            t = self.field_type(r, field)
            name = opts.get("name", field.split(".")[-1])
            ctype = self.c_type_of(c["struct"], name, t, opts)
            members.append(Member(name, ctype, doc, opts.get("above"), field, t, opts))
            if "count" in opts:
                members.append(Member(opts["count"], "size_t"))
        s = CStruct(c["struct"], c["doc"], members, r, c)
        self.check_coverage(s)
        return s

    def c_type_of(self, struct: str, name: str, t, opts) -> str:
        where = f"{struct}.{name}"
        if isinstance(t, tuple) and t[0] == "option":
            if "none_if" not in opts:
                raise DescriptionError(f"{where}: an optional field needs none_if")
            return self.c_type_of(struct, name, t[1], {})
        if isinstance(t, tuple) and t[0] == "seq":
            if "count" not in opts:
                raise DescriptionError(f"{where}: a sequence needs a count member")
            inner = t[1]
            if inner == "string":
                return "const char* const*"
            if inner in self.struct_of_record:
                return f"const {self.struct_of_record[inner]}*"
            raise DescriptionError(f"{where}: no C form for a sequence of {inner}")
        if t == "string":
            return "const char*"
        if t in C_SCALARS:
            return C_SCALARS[t][0]
        if isinstance(t, str) and t in self.enums:
            ec = self.enums[t].get("c")
            if ec is None:
                raise DescriptionError(f"{where}: the enumeration {t} has no C form")
            return "const char*" if "words" in ec else ec.get("type", "uint32_t")
        raise DescriptionError(f"{where}: no C form for {t}")

    def check_coverage(self, s: CStruct):
        """Every field of the record (and of its nested records) is carried or fixed, once."""
        carried = [m.field for m in s.members if m.field]
        fixed = set(s.c.get("fixed", {}))
        seen = set()
        for path in carried + sorted(fixed):
            if path in seen:
                raise DescriptionError(f"{s.name}: {path} is carried or fixed twice")
            seen.add(path)

        def walk(rec: dict, prefix: str):
            for f in rec["fields"]:
                path = prefix + f[0]
                if path in seen:
                    continue
                t = self.parse_type(f[1])
                if isinstance(t, str) and t in self.records and any(p.startswith(path + ".") for p in seen):
                    walk(self.records[t], path + ".")
                    continue
                raise DescriptionError(f"{s.name}: the field {path} of {s.record['name']} is neither a member nor "
                                       "fixed (add it to the structure's members or to its fixed values)")
            for extra in rec.get("cpp_only", []):
                if prefix + extra not in fixed:
                    raise DescriptionError(f"{s.name}: the C++ member {prefix + extra} needs a fixed value")

        walk(s.record, "")


# ---------------------------------------------------------------------------
# The header


def _comment(lines: list[str], indent: str = "") -> str:
    if not lines:
        return ""
    if len(lines) == 1:
        return f"{indent}/* {lines[0]} */\n"
    body = f"\n{indent} * ".join(lines)
    return f"{indent}/* {body} */\n"


def enum_defines(e: dict) -> str:
    ec = e["c"]
    out = [_comment(_lines(ec.get("heading")))]
    for v in ec["values"]:
        doc = f" /* {v[3]} */" if len(v) > 3 else ""
        out.append(f"#define {v[0]} {v[1]}{doc}\n")
    return "".join(out)


def struct_text(s: CStruct) -> str:
    out = [_comment(s.doc), f"typedef struct {s.name} {{\n"]
    for m in s.members:
        out.append(_comment(_lines(m.above), "  "))
        doc = f" /* {m.doc} */" if m.doc else ""
        out.append(f"  {m.declaration()}{doc}\n")
    out.append(f"}} {s.name};\n")
    return "".join(out)


def section_text(ci: CInterface, items: list[str]) -> str:
    parts = []
    for item in items:
        parts.append(struct_text(ci.structs[item]) if item in ci.structs else enum_defines(ci.enums[item]))
    return "\n".join(parts)


def layout_text(ci: CInterface) -> str:
    out = []
    for items in ci.sections.values():
        for item in items:
            if item not in ci.structs:
                continue
            s = ci.structs[item]
            size, offsets = s.layout()
            out.append(f"TELEOP_LAYOUT_CHECK(sizeof({s.name}) == {size}, \"{s.name} is {size} bytes\");\n")
            for m, off in zip(s.members, offsets):
                out.append(f"TELEOP_LAYOUT_CHECK(offsetof({s.name}, {m.name}) == {off}, \"{s.name}.{m.name}\");\n")
    return "".join(out)


def replace_region(text: str, name: str, body: str) -> str:
    begin, end = BEGIN.format(name), END.format(name)
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)
    if len(pattern.findall(text)) != 1:
        raise DescriptionError(f"{HEADER_PATH}: expected one generated part '{name}' between\n  {begin}\nand\n  {end}")
    return pattern.sub(lambda _: f"{begin}\n{body}{end}", text, count=1)


def gen_header(ci: CInterface, current: str) -> str:
    text = current
    for name, items in ci.sections.items():
        text = replace_region(text, name, "\n" + section_text(ci, items) + "\n")
    return replace_region(text, "layout", layout_text(ci))


# ---------------------------------------------------------------------------
# The conversions


CONVERT_HEAD = """\
// The C interface's structures turned into the handles' records and back, member by member.
// Each conversion checks the member count of both sides: a member added to a record (or to
// a structure by hand) does not compile until interface.json carries it or fixes its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/aggregate.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/records.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/teleop.h"

namespace teleop::cabi {

// An array of count entries, each converted by `one`; NULL reads as no entries.
template <class C, class F>
auto array_from_c(const C* entries, std::size_t count, F&& one) {
  std::vector<decltype(one(*entries))> out;
  if (!entries) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(one(entries[i]));
  return out;
}

inline std::vector<std::string> texts_from_c(const char* const* texts, std::size_t count) {
  return array_from_c(texts, count, [](const char* t) { return in_text(t); });
}

// NULL and "" read as none.
inline std::optional<std::string> text_or_none(const char* p) {
  std::string text = in_text(p);
  if (text.empty()) return std::nullopt;
  return text;
}

"""


def snake(name: str) -> str:
    name = re.sub(r"Ffi$", "", name)
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def enum_converter(e: dict) -> str:
    ec = e["c"]
    cpp = e["cpp"]
    fn = ec["from_c"]
    if "words" in ec:
        words = ", ".join(f'"{w[0]}"' for w in ec["words"])
        out = [f"// {words}; anything else (NULL too) is {ec['otherwise']}.\n",
               f"inline {cpp} {fn}(const char* word) {{\n  const std::string w = in_text(word);\n"]
        for word, variant in ec["words"]:
            out.append(f"  if (w == \"{word}\") return {cpp}::{variant};\n")
        out.append(f"  return {cpp}::{ec['otherwise']};\n}}\n\n")
        return "".join(out)
    ctype = ec.get("type", "uint32_t")
    cpp_arg = f"std::{ctype}" if ctype.endswith("_t") else ctype
    prefix = os.path.commonprefix([v[0] for v in ec["values"]])
    out = [f"// {prefix}*; any other value is {ec['otherwise']}.\n",
           f"inline {cpp} {fn}({cpp_arg} value) {{\n  switch (value) {{\n"]
    for v in ec["values"]:
        if v[2] != ec["otherwise"]:
            out.append(f"    case {v[0]}:\n      return {cpp}::{v[2]};\n")
    out.append(f"    default:\n      return {cpp}::{ec['otherwise']};\n  }}\n}}\n\n")
    return "".join(out)


class Converter:
    def __init__(self, ci: CInterface):
        self.ci = ci

    def cpp_type(self, t) -> str:
        return self.ci.itf.cpp_type(t)

    def from_c_expr(self, s: CStruct, m: Member) -> str:
        v = f"c.{m.name}"
        t, opts = m.ftype, m.opts
        where = f"{s.name}.{m.name}"
        if isinstance(t, tuple) and t[0] == "option":
            inner = t[1]
            rule = opts["none_if"]
            if rule == "empty" and inner == "string":
                return f"text_or_none({v})"
            if rule == "zero" and inner in C_SCALARS:
                return f"{v} == 0 ? std::nullopt : std::optional<{self.cpp_type(inner)}>({v})"
            if rule == "negative" and inner in C_SCALARS:
                return f"{v} < 0 ? std::nullopt : std::optional<{self.cpp_type(inner)}>({v})"
            raise DescriptionError(f"{where}: none_if {rule} does not apply to {inner}")
        if isinstance(t, tuple) and t[0] == "seq":
            count = f"c.{opts['count']}"
            if t[1] == "string":
                return f"texts_from_c({v}, {count})"
            inner = self.ci.structs[self.ci.struct_of_record[t[1]]]
            return f"array_from_c({v}, {count}, {inner.c['from_c']})"
        if t == "string":
            return f"in_text({v})"
        if t in C_SCALARS:
            if "not_positive" in opts:
                return f"{v} > 0 ? {v} : {opts['not_positive']}"
            return v
        if isinstance(t, str) and t in self.ci.enums:
            return f"{self.ci.enums[t]['c']['from_c']}({v})"
        raise DescriptionError(f"{where}: no conversion from C for {t}")

    def record_init(self, s: CStruct, rec: dict, prefix: str, indent: str) -> str:
        fixed = s.c.get("fixed", {})
        by_field = {m.field: m for m in s.members if m.field}
        names = [f[0] for f in rec["fields"]] + list(rec.get("cpp_only", []))
        lines = []
        for name in names:
            path = prefix + name
            if path in by_field:
                expr = self.from_c_expr(s, by_field[path])
            elif path in fixed:
                expr = fixed[path]
            else:
                nested = self.ci.records[self.ci.field_type(s.record, path)]
                expr = self.record_init(s, nested, path + ".", indent + "    ")
            lines.append(f"{indent}  .{name} = {expr}")
        return f"{rec['cpp']}{{\n" + ",\n".join(lines) + "}"

    def nested_records(self, s: CStruct) -> list[dict]:
        out = [s.record]
        for m in s.members:
            if m.field and "." in m.field:
                parts = m.field.split(".")
                for i in range(1, len(parts)):
                    rec = self.ci.records[self.ci.field_type(s.record, ".".join(parts[:i]))]
                    if rec not in out:
                        out.append(rec)
        return out

    def count_check(self, s: CStruct, fn: str) -> str:
        checks = [f"member_count<{s.name}>() == {len(s.members)}"]
        for rec in self.nested_records(s):
            checks.append(f"member_count<{rec['cpp']}>() == {len(rec['fields']) + len(rec.get('cpp_only', []))}")
        return f"static_assert({' && '.join(checks)},\n              \"{fn} carries every member\");\n"

    def conversion(self, s: CStruct) -> str:
        rec = s.record
        if "from_c" in s.c:
            fn = s.c["from_c"]
            fixed = s.c.get("fixed", {})
            note = ""
            if fixed:
                note = f"// Fixed, {s.name} has no room for them: {', '.join(fixed)}.\n"
            return (note + self.count_check(s, fn)
                    + f"inline {rec['cpp']} {fn}(const {s.name}& c) {{\n"
                    + f"  return {self.record_init(s, rec, '', '    ')};\n}}\n\n")
        fn = s.c["to_c"]
        lines = []
        for m in s.members:
            if m.ftype not in C_SCALARS or "." in m.field or m.opts:
                raise DescriptionError(f"{s.name}.{m.name}: a structure handed to the host carries plain numbers only")
            lines.append(f"      .{m.name} = r.{m.field}")
        return (self.count_check(s, fn) + f"inline {s.name} {fn}(const {rec['cpp']}& r) {{\n"
                f"  return {s.name}{{\n" + ",\n".join(lines) + "};\n}\n\n")


def gen_convert(ci: CInterface, header_line: str) -> str:
    conv = Converter(ci)
    out = [header_line, CONVERT_HEAD]
    for e in ci.enums.values():
        if "c" in e:
            out.append(enum_converter(e))
    done: set[str] = set()

    def emit(name: str):
        if name in done:
            return
        done.add(name)
        s = ci.structs[name]
        for m in s.members:
            if isinstance(m.ftype, tuple) and m.ftype[0] == "seq" and m.ftype[1] in ci.struct_of_record:
                emit(ci.struct_of_record[m.ftype[1]])
        out.append(conv.conversion(s))

    for items in ci.sections.values():
        for item in items:
            if item in ci.structs and ci.structs[item].record is not None:
                emit(item)
    out.append("}  // namespace teleop::cabi\n")
    return "".join(out)
