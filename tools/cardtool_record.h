// orva-cardtool's recording command and the directory form of a card.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// `a` holds the command and its options. 0 or -1.
int cardtool_format_dir(const std::vector<std::string> &a);
// `checks` runs the card-add checks and the index build.
int cardtool_record(const std::vector<std::string> &a, int (*checks)(void));
// The picture of the event starting at `start`, read with StgMod_ReadPic.
int cardtool_read_pic(uint32_t start, const char *out, int (*checks)(void));
