// A data store with the sections the local server reads (accounts, keys,
// capabilities, factory state), the server's own modules, and helpers that
// run a request through the front end as the server's data service does.
#pragma once

#include <string>

#include "core/datastore/ds_request.h"
#include "core/webapi/http_internal.h"
#include "ds_fixture.h"
#include "platform/jso.h"

// The stored password text of the fixture's root account.
extern const char kRootPasswd[];
extern const char kRootUser[];

class WebFixture : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A context standing for one connection from `addr` (host order).
    void new_request(uint32_t addr = 0x0a000001);
    // Runs `text` as the data service would after authorisation (or without,
    // for login): ds_parse, then ds_vorn_handle. Returns the answer text, or
    // "(none)" when no answer was built.
    std::string run(const std::string &text, uint16_t rights = 0);
    // The answer object of the last run (borrowed), or NULL.
    json_object *last() { return last_.get(); }
    int last_code();

    void set_u32(const char *path, uint32_t v);
    void set_spec(const char *multi_user, const char *auth_encrypt);
    void set_root(const char *user, const char *passwd);

    // The two-step login of `user` with the fixture's root password text:
    // 0 on success with token and key/iv derived the way a client does.
    int login(const std::string &user, const std::string &passwd, std::string *token = nullptr,
              int *start_seq = nullptr);
    std::string cnonce_ = "ABCDEF0123456789";
    std::string key_, iv_, secret_;

    http_listen_group group_{};
    http_context ctx_{};
    JsoPtr last_;
};

// SHA-256 as 64 upper-case hex digits.
std::string sha_hex(const std::string &s);
std::string sha_raw16(const std::string &s);
