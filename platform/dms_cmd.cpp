// Console commands on message 36: request parsing, the command's run with its
// standard output captured, and the reply back to the tool that asked.
#include "platform/dms_cmd.h"

#include "platform/bytes.h"
#include "platform/msg.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kReplyHeader = 8;
constexpr size_t kReplyTextMax = MSG_MAX_PAYLOAD - kReplyHeader;

// Standard output is one per process: captures are serialised. Recursive so a
// command may itself run a command (the inner capture nests in the outer).
std::recursive_mutex &capture_lock()
{
    static std::recursive_mutex *m = new std::recursive_mutex;
    return *m;
}

// Reads a NUL-terminated field of `size` bytes; false when it is not terminated.
bool field_text(const uint8_t *p, size_t size, std::string *out)
{
    size_t n = strnlen(reinterpret_cast<const char *>(p), size);
    if (n == size)
        return false;
    out->assign(reinterpret_cast<const char *>(p), n);
    return true;
}

void send_reply(uint32_t token, int32_t result, const std::string &text)
{
    size_t tl = text.size() < kReplyTextMax ? text.size() : kReplyTextMax;
    std::vector<uint8_t> buf(kReplyHeader + tl);
    put_le32(buf.data(), token);
    put_le32(buf.data() + 4, static_cast<uint32_t>(result));
    memcpy(buf.data() + kReplyHeader, text.data(), tl);
    msg_send(MSG_DMS_CMD_REPLY, buf.data(), static_cast<uint32_t>(buf.size()));
}

// The parameter as the command sees it: NULL for none, the JSON value of a
// JSON text, otherwise the text itself as a JSON string ("/OSD/font").
json_object *parse_param(const std::string &text)
{
    if (text.empty())
        return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return json_object_new_string(text.c_str());
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *obj = json_tokener_parse_ex(tok, text.c_str(), -1);
    bool whole = json_tokener_get_error(tok) == json_tokener_success;
    if (whole) {
        // A value followed by more than white space is not one JSON text.
        for (size_t i = json_tokener_get_parse_end(tok); i < text.size(); i++)
            if (!strchr(" \t\r\n", text[i])) {
                whole = false;
                break;
            }
    }
    json_tokener_free(tok);
    if (whole)
        return obj;   // may be NULL for the text "null"
    json_object_put(obj);
    return json_object_new_string(text.c_str());
}

// Runs `fn(param)` with everything written to standard output collected in
// `out`. Runs on the thread of the caller (the event loop).
int run_captured(dms_cmd_handler fn, json_object *param, std::string *out)
{
    std::lock_guard<std::recursive_mutex> l(capture_lock());
    fflush(stdout);
    int mem = memfd_create("dms_cmd", MFD_CLOEXEC);
    int saved = dup(STDOUT_FILENO);
    if (mem < 0 || saved < 0 || dup2(mem, STDOUT_FILENO) < 0) {
        // No capture possible: still run the command, its output goes where it goes.
        if (mem >= 0)
            close(mem);
        if (saved >= 0)
            close(saved);
        return fn(param);
    }
    int result = fn(param);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    off_t size = lseek(mem, 0, SEEK_END);
    if (size > 0) {
        size_t want = static_cast<size_t>(size) < kReplyTextMax ? static_cast<size_t>(size) : kReplyTextMax;
        out->resize(want);
        size_t got = 0;
        while (got < want) {
            ssize_t r = pread(mem, out->data() + got, want - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out->resize(got);
    }
    close(mem);
    return result;
}

dms_cmd_handler find_command(const dms_cmd_object *obj, const std::string &command)
{
    for (int t = 0; t < obj->count; t++) {
        const dms_cmd_table &table = obj->tables[t];
        for (int e = 0; e < table.count; e++)
            if (table.entries[e].command && table.entries[e].handler && command == table.entries[e].command)
                return table.entries[e].handler;
    }
    return nullptr;
}

std::string command_list(const dms_cmd_object *obj, const std::string &command)
{
    std::string s = "unknown command \"" + command + "\" of " + obj->name + "; commands:";
    for (int t = 0; t < obj->count; t++) {
        const dms_cmd_table &table = obj->tables[t];
        for (int e = 0; e < table.count; e++)
            if (table.entries[e].command) {
                s += ' ';
                s += table.entries[e].command;
            }
    }
    s += '\n';
    return s;
}

} // namespace

extern "C" int dms_cmd_msg_parse(uint32_t id, const void *data, uint32_t len, const dms_cmd_object *obj)
{
    if (!obj || !obj->name)
        return -1;
    if (id != MSG_DMS_CMD)
        return 1;
    const auto *p = static_cast<const uint8_t *>(data);
    if (!p || len < 8 + DMS_CMD_OBJECT_LEN || get_le32(p) != DMS_CMD_MAGIC)
        return -1;
    uint32_t token = get_le32(p + 4);
    std::string object;
    if (!field_text(p + 8, DMS_CMD_OBJECT_LEN, &object))
        return -1;
    if (object != obj->name)
        return 1;

    std::string command;
    if (len < DMS_CMD_HEADER_LEN || !field_text(p + 8 + DMS_CMD_OBJECT_LEN, DMS_CMD_COMMAND_LEN, &command)) {
        send_reply(token, -1, "malformed console request\n");
        return -1;
    }
    // The parameter runs to its terminator or to the end of the message.
    const char *ptext = reinterpret_cast<const char *>(p + DMS_CMD_HEADER_LEN);
    size_t plen = strnlen(ptext, len - DMS_CMD_HEADER_LEN);
    std::string param_text(ptext, plen);

    dms_cmd_handler fn = find_command(obj, command);
    if (!fn) {
        send_reply(token, -1, command_list(obj, command));
        return -1;
    }
    json_object *param = parse_param(param_text);
    std::string out;
    int result = run_captured(fn, param, &out);
    json_object_put(param);
    send_reply(token, result, out);
    return result;
}

extern "C" int dms_cmd_build_request(uint32_t token, const char *object, const char *command, const char *param,
                                     void *buf, size_t size)
{
    if (!object || !command || !buf)
        return -1;
    if (!param)
        param = "";
    size_t ol = strlen(object), cl = strlen(command), pl = strlen(param);
    if (ol >= DMS_CMD_OBJECT_LEN || cl >= DMS_CMD_COMMAND_LEN)
        return -1;
    size_t total = DMS_CMD_HEADER_LEN + pl + 1;
    if (total > size || total > MSG_MAX_PAYLOAD)
        return -1;
    auto *p = static_cast<uint8_t *>(buf);
    memset(p, 0, DMS_CMD_HEADER_LEN);
    put_le32(p, DMS_CMD_MAGIC);
    put_le32(p + 4, token);
    memcpy(p + 8, object, ol);
    memcpy(p + 8 + DMS_CMD_OBJECT_LEN, command, cl);
    memcpy(p + DMS_CMD_HEADER_LEN, param, pl + 1);
    return static_cast<int>(total);
}
