// The conversion table of the older firmware's settings (conv_table.cpp).
#pragma once

#include <stdint.h>

enum uc_conv_kind { CONV_INT = 0, CONV_TEXT = 1, CONV_ALARM = 2, CONV_LIST = 3 };

typedef struct uc_conv_row {
    const char *file;      // old module file
    const char *section;
    const char *option;
    const char *path;      // data-store section
    uint32_t size;         // its packed size
    uint32_t offset;       // the field in it
    uint32_t field_size;
    int kind;
    char list;             // 'A'..'O' for CONV_LIST
} uc_conv_row;

extern const uc_conv_row k_uc_conv_rows[];
extern const int k_uc_conv_row_count;
// Value lists A..O; a list is searched among its six slots, unused ones empty.
extern const char *const k_uc_value_lists[15][6];
