// Helpers for writing data-model descriptors next to the packed records they
// describe. Every option names a field of its record: the descriptor keeps
// the offset written in the table, and the build fails when the record's
// field sits elsewhere or has another width. Each record is packed and its
// size is asserted where it is declared, so a table, its record and the
// layout other modules read with ds_read cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/datastore/ds.h"

namespace md {

// Bytes an option occupies: texts keep room for their terminator.
constexpr size_t extent(uint16_t type, size_t size)
{
    return type == OPT_TYPE_STRING || type == OPT_TYPE_PASSWORD ? size + 1 : size;
}

template <size_t Offset, size_t Want, size_t Bytes, size_t WantBytes>
constexpr uint32_t placed()
{
    static_assert(Offset == Want, "option offset differs from the packed layout");
    static_assert(Bytes == WantBytes, "record field and option size differ");
    return static_cast<uint32_t>(Want);
}

template <typename T, size_t N>
constexpr uint32_t count(const T (&)[N])
{
    return static_cast<uint32_t>(N);
}

} // namespace md

// An option named like its record field.
#define MD_OPTX(S, f, type_, off, size_, extra_, flags_)                                                              \
    ds_option_desc                                                                                                   \
    {                                                                                                                \
        .name = #f, .type = (type_), .flags = (flags_),                                                              \
        .offset = md::placed<offsetof(S, f), (off), sizeof(S::f), md::extent((type_), (size_))>(),                   \
        .size = (size_), .extra = (extra_)                                                                           \
    }
#define MD_OPT(S, f, type_, off, size_) MD_OPTX(S, f, type_, off, size_, nullptr, 0)

#define MD_U8(S, f, off) MD_OPT(S, f, OPT_TYPE_UINT8, off, 1)
#define MD_U16(S, f, off) MD_OPT(S, f, OPT_TYPE_UINT16, off, 2)
#define MD_U32(S, f, off) MD_OPT(S, f, OPT_TYPE_UINT32, off, 4)
#define MD_I8(S, f, off) MD_OPT(S, f, OPT_TYPE_INT8, off, 1)
#define MD_I32(S, f, off) MD_OPT(S, f, OPT_TYPE_INT32, off, 4)
#define MD_IP(S, f, off) MD_OPT(S, f, OPT_TYPE_IP, off, 4)
#define MD_MAC(S, f, off) MD_OPT(S, f, OPT_TYPE_MAC, off, 6)
#define MD_SW(S, f, off) MD_OPT(S, f, OPT_TYPE_SWITCH, off, 4)
#define MD_DBL(S, f, off) MD_OPT(S, f, OPT_TYPE_DOUBLE, off, 8)
#define MD_STR(S, f, off, n) MD_OPT(S, f, OPT_TYPE_STRING, off, n)
#define MD_PWD(S, f, off, n) MD_OPT(S, f, OPT_TYPE_PASSWORD, off, n)
#define MD_HEX(S, f, off, n) MD_OPT(S, f, OPT_TYPE_HEXSTREAM, off, n)
#define MD_ENUM(S, f, off, names) MD_OPTX(S, f, OPT_TYPE_ENUM, off, 4, &(names), 0)
#define MD_ARR(S, f, off, n, extra) MD_OPTX(S, f, OPT_TYPE_ARRAY, off, n, &(extra), 0)

// A segment of version 1.0 holding record S.
#define MD_SEG(name_, limit_, flags_, S, opts)                                                                       \
    ds_segment_desc                                                                                                  \
    {                                                                                                                \
        (name_), 1, 0, (limit_), (flags_), static_cast<uint32_t>(sizeof(S)), (opts), md::count(opts)                 \
    }

// Names of an enum option: MD_NAMES(k_mode, "a", "b") defines k_mode_names
// and the extra record k_mode.
#define MD_NAMES(var, ...)                                                                                           \
    const char *const var##_names[] = {__VA_ARGS__};                                                                 \
    const ds_enum_extra var = {md::count(var##_names), var##_names}

// Array element records.
#define MD_STR_ARRAY(max, chars) ds_array_extra{(max), 0, OPT_TYPE_STRING, (chars)}
#define MD_INT_ARRAY(max, type_, width) ds_array_extra{(max), 0, (type_), (width)}

// A descriptor that only adds tables to its module.
#define MD_TABLES_ONLY(n, t)                                                                                         \
    ds_module_desc                                                                                                   \
    {                                                                                                                \
        .name = (n), .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr, .stop = nullptr,        \
        .table_count = md::count(t), .tables = (t), .watch_count = 0, .watches = nullptr                             \
    }
