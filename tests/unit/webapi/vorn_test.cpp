// The request front end: envelope, batches through the conversion table,
// special methods, and the "seq" and "vorn_tag" header checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/sslapi/sslapi.h"
#include "core/webapi/ds_vorn.h"
#include "fixture.h"
#include "platform/inet.h"

namespace {

// A 16-byte key and 16-byte IV, the sizes AES-128-CBC takes. run_keyed copies the same pair into
// the request, so what the tests encrypt can be decrypted by the code under test and the other way
// round.
const unsigned char kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
const unsigned char kIv[16] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};

// base64 of AES-128-CBC over `plain` exactly as given (padding included).
std::string raw_envelope(const std::string &plain)
{
    // CBC without padding keeps the length, so the output is as long as the input and `plain` must
    // already be a multiple of 16. The cases rely on this to put wrong padding bytes into an
    // envelope, which ds_encrypt_text would not let them do.
    std::vector<unsigned char> out(plain.size());
    EXPECT_EQ(ztssl_aes_cbc_encrypt(kKey, 16, kIv, reinterpret_cast<const unsigned char *>(plain.data()),
                                    plain.size(), out.data()),
              static_cast<int>(plain.size()));
    // Room for four characters per started group of three bytes plus the terminator. For 32 bytes
    // this gives 4 * (10 + 1) + 1 = 45, exactly the 44 characters and the NUL.
    std::vector<char> b64(4 * (out.size() / 3 + 1) + 1);
    ztssl_base64_encode_buf(out.data(), out.size(), b64.data());
    return b64.data();
}

// Appends `p` bytes of padding whose last byte has the value p. The bytes before it also hold p,
// unless `inner` is given: pad(s, 7, 6) adds six bytes of 6 and then one 7, so the count is right
// but the filling is not.
std::string pad(std::string s, int p, int inner = -1)
{
    for (int i = 0; i < p; i++)
        s.push_back(static_cast<char>(i == p - 1 || inner < 0 ? p : inner));
    return s;
}

TEST(Envelope, PaddingIsCheckedStrictly)
{
    // With 25 bytes, 7 bytes of padding fill the second block; 7 spaces instead make 32 bytes, a
    // whole number of blocks, to which a full block of 16 can be added. The assertion below guards
    // this arithmetic, since the cases depend on it.
    const std::string json = "{\"method\":\"get\",\"abcd\":1}";   // 25 bytes
    ASSERT_EQ(json.size(), 25u);
    // One byte longer, so the right padding is 6.
    std::string full = "{\"method\":\"get\",\"x\":12345}";       // 26 bytes
    // The refused cases end in 0, in 17 (more than a block), in a right count over wrong filling
    // bytes, and in a space, whose value 32 is no valid count either. A padding of 16 is the
    // largest accepted.
    const struct {
        const char *name;
        std::string plain;
        bool ok;
    } cases[] = {
        {"seven", pad(json, 7), true},
        {"whole_block", pad(json + std::string(7, ' '), 16), true},
        {"last_zero", json + std::string(6, '\x07') + std::string(1, '\0'), false},
        {"last_17", pad(json + std::string(7, ' '), 15) + std::string(1, '\x11'), false},
        {"inner_wrong", pad(json, 7, 6), false},
        {"no_padding", json + std::string(7, ' '), false},
        {"pads_6_of_6", pad(full, 6), true},
    };
    for (const auto &c : cases) {
        // Guards the table itself: a text of another length would fail for its size and say
        // nothing about its padding.
        ASSERT_EQ(c.plain.size() % 16, 0u) << c.name;
        std::string b64 = raw_envelope(c.plain);
        JsoPtr o(ds_decrypt_envelope(b64.data(), b64.size(), kKey, kIv));
        EXPECT_EQ(o != nullptr, c.ok) << c.name;
    }
    // Not base64, not whole blocks, not JSON: no request.
    EXPECT_EQ(ds_decrypt_envelope("!!!!", 4, kKey, kIv), nullptr);
    // Four base64 characters carry at most three bytes, less than one 16-byte block.
    EXPECT_EQ(ds_decrypt_envelope("QUJD", 4, kKey, kIv), nullptr);
    // Fifteen characters and one byte of padding make a proper block, so decryption succeeds and
    // only the JSON parser is left to refuse it.
    std::string nojson = raw_envelope(pad("not json at all", 1));
    EXPECT_EQ(ds_decrypt_envelope(nojson.data(), nojson.size(), kKey, kIv), nullptr);
}

TEST(Envelope, EncryptionAlwaysPadsAndRoundTrips)
{
    // The text is n + 8 bytes long, so these lengths give 9, 23, 24, 55 and 56 bytes.
    for (size_t n : {1u, 15u, 16u, 47u, 48u}) {
        std::string text = "{\"k\":\"" + std::string(n, 'v') + "\"}";
        char *b64 = ds_encrypt_text(text.data(), text.size(), kKey, kIv);
        ASSERT_NE(b64, nullptr);
        // Decoding base64 never makes it longer, so the length of the text is room enough. `olen`
        // goes in as the capacity and comes back as the number of bytes decoded.
        std::vector<unsigned char> raw(std::strlen(b64));
        size_t olen = raw.size();
        ASSERT_EQ(ztssl_base64_decode(reinterpret_cast<unsigned char *>(b64), std::strlen(b64), raw.data(), &olen), 0);
        // Rounds up to the next block, and would add a whole block to a text that already ended on
        // one. 9 bytes give 16, and 56 bytes give (3 + 1) * 16 = 64.
        EXPECT_EQ(olen, (text.size() / 16 + 1) * 16) << n;
        JsoPtr o(ds_decrypt_envelope(b64, std::strlen(b64), kKey, kIv));
        ASSERT_NE(o, nullptr);
        // Comparing the printed object with the input works because the text is written just as
        // the printer writes it: no spaces and a single member.
        EXPECT_EQ(std::string(jso_to_string_origin(o.get())), text);
        // The text from ds_encrypt_text belongs to the caller and is released with free.
        std::free(b64);
    }
}

// Fixture for requests that already have a session. It bypasses the HTTP side: run_keyed fills
// ctx_.req by hand, parses and handles the request, and leaves the answer in last_, the return
// code in rc_ and the error code in code_ for the test to look at.
class Vorn : public WebFixture {
protected:
    // Runs a request carrying the test key, as an authorised root client.
    std::string run_keyed(const std::string &text, int encrypt = 1)
    {
        ds_request &req = ctx_.req;
        // The objects of an earlier run must be released before the memset, which would otherwise
        // wipe the last pointers to them.
        json_object_put(req.request);
        json_object_put(req.answer);
        std::memset(&req, 0, sizeof req);
        req.rights = DS_RIGHTS_ROOT;
        req.caller = &ctx_;
        // Only states that the client wants an encrypted answer. Some answers still come in clear,
        // as the envelope tests show.
        req.encrypt_answer = encrypt;
        // A fixed number, so that the "seq" member of an encrypted answer can be compared as text.
        req.seq = 777;
        std::memcpy(req.session_key, kKey, 16);
        std::memcpy(req.session_iv, kIv, 16);
        req.request = jso_from_string(text.c_str());
        last_.reset();
        // The handler runs only when ds_parse accepts the request; otherwise rc_ is -1. The answer
        // and the error code are collected in both cases.
        int r = ds_parse(&req) == 0 ? ds_vorn_handle(&req) : -1;
        rc_ = r;
        // last_ takes over the reference to the answer. The pointer in the request is cleared at
        // once, so the next run does not release the same object again.
        last_.reset(req.answer);
        req.answer = nullptr;
        code_ = req.error_code;
        json_object_put(req.request);
        req.request = nullptr;
        // "(none)" stands for a request that left no answer object, which is different from an
        // empty one.
        return last_ ? jso_to_string_origin(last_.get()) : "(none)";
    }
    // Wraps `inner` as a client would, encrypted with the test key. The base64 alphabet has no
    // character that JSON must escape, so it can be pasted between the quotes as it is.
    std::string envelope(const std::string &inner)
    {
        char *b64 = ds_encrypt_text(inner.data(), inner.size(), kKey, kIv);
        std::string s = std::string("{\"method\":\"securePassthrough\",\"params\":{\"request\":\"") + b64 + "\"}}";
        std::free(b64);
        return s;
    }
    // Unwraps the "response" text of the last answer. The two texts in brackets let a failed
    // comparison show whether the member was missing or could not be decrypted.
    std::string decrypt_answer()
    {
        const char *b64 = jso_obj_get_string_origin(jso_get(last(), "result"), "response");
        if (!b64)
            return "(no response)";
        JsoPtr o(ds_decrypt_envelope(b64, std::strlen(b64), kKey, kIv));
        return o ? jso_to_string_origin(o.get()) : "(bad)";
    }
    // What the handler returned, or -1 when ds_parse refused the request before it.
    int rc_ = 0;
    // The error code left in the request. It is the only trace of the reason when there is no
    // answer.
    int code_ = 0;
};

TEST_F(Vorn, EmptyBatchAnswersNoResponses)
{
    EXPECT_EQ(run_keyed("{\"method\":\"multipleRequest\",\"params\":{\"requests\":[]}}", 0),
              "{\"result\":{\"responses\":[]},\"error_code\":0}");
    // The same empty batch, now encrypted. The inner text must match the clear answer byte for
    // byte, while the outer object has its own member order and the sequence number 777.
    run_keyed("{\"method\":\"multipleRequest\",\"params\":{\"requests\":[]}}", 1);
    EXPECT_EQ(decrypt_answer(), "{\"result\":{\"responses\":[]},\"error_code\":0}");
    // The ciphertext is taken from the answer itself, because decrypt_answer has already checked
    // it. This comparison is about the members around it and their order.
    EXPECT_EQ(jso_to_string_origin(last()), std::string("{\"error_code\":0,\"seq\":777,\"result\":{\"response\":\"") +
                                                jso_obj_get_string_origin(jso_get(last(), "result"), "response") +
                                                "\"}}");
}

TEST_F(Vorn, BatchElementsAnswerInOrderAndGoOnAfterAFailure)
{
    // The get stands before the set, so it must still report "0". The set stands after an unknown
    // method, so its stored value shows that the batch went on.
    std::string out = run_keyed(
        "{\"method\":\"multipleRequest\",\"params\":{\"requests\":["
        "{\"method\":\"getLoginErrConfig\",\"params\":{}},"
        "{\"method\":\"noSuchMethod\",\"params\":{}},"
        "{\"method\":\"setLoginErrConfig\",\"params\":{\"abnormal_events\":{\"login_err\":{\"max_num_err\":\"4\"}}}}"
        "]}}",
        0);
    EXPECT_EQ(out, "{\"result\":{\"responses\":["
                   "{\"method\":\"getLoginErrConfig\",\"result\":{\"abnormal_events\":{\"login_err\":"
                   "{\"enabled\":\"off\",\"max_num_err\":\"0\"}}},\"error_code\":0},"
                   "{\"method\":\"noSuchMethod\",\"result\":{},\"error_code\":-40210},"
                   "{\"method\":\"setLoginErrConfig\",\"result\":{},\"error_code\":0}]},\"error_code\":0}");
    uint8_t v[8] = {};
    // The stored record is 8 bytes long and keeps max_num_err as a number in byte 4, so the text
    // "4" must arrive there as the value 4.
    ASSERT_EQ(ds_read("/abnormal_events/login_err", v, 8), 8);
    EXPECT_EQ(v[4], 4);
    // The check of the settings answers in its element.
    run_keyed("{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":\"setLoginErrConfig\","
              "\"params\":{\"abnormal_events\":{\"login_err\":{\"max_num_err\":\"11\"}}}}]}}",
              0);
    // The value 11 is out of range. Only the presence of the code is checked here, as the batch
    // around the element still has an answer of its own.
    EXPECT_EQ(std::string(jso_to_string_origin(last())).find("\"error_code\":-61702") != std::string::npos, true);
}

TEST_F(Vorn, AnElementWithoutParamsIsRefusedAlone)
{
    // Without "params" (or with one that is no object) the element is the
    // table's bare entry: it is refused, and only it.
    std::string out = run_keyed(
        "{\"method\":\"multipleRequest\",\"params\":{\"requests\":["
        "{\"method\":\"setLoginErrConfig\",\"params\":{\"abnormal_events\":{\"login_err\":{\"max_num_err\":\"3\"}}}},"
        "{\"method\":\"setLoginErrConfig\"},"
        "{\"method\":\"getLoginErrConfig\",\"params\":5},"
        "{\"method\":\"noSuchMethod\"},"
        "{\"method\":\"getLoginErrConfig\",\"params\":{}}"
        "]}}",
        0);
    // The last get reads the "3" set by the first element, so the refused ones neither stopped the
    // batch nor changed the value. The unknown method reports -40210 rather than -40101: the
    // missing method counts before the missing parameters.
    EXPECT_EQ(out, "{\"result\":{\"responses\":["
                   "{\"method\":\"setLoginErrConfig\",\"result\":{},\"error_code\":0},"
                   "{\"method\":\"setLoginErrConfig\",\"result\":{},\"error_code\":-40101},"
                   "{\"method\":\"getLoginErrConfig\",\"result\":{},\"error_code\":-40101},"
                   "{\"method\":\"noSuchMethod\",\"result\":{},\"error_code\":-40210},"
                   "{\"method\":\"getLoginErrConfig\",\"result\":{\"abnormal_events\":{\"login_err\":"
                   "{\"enabled\":\"off\",\"max_num_err\":\"3\"}}},\"error_code\":0}]},\"error_code\":0}");
}

TEST_F(Vorn, BatchRefusalsEndTheWholeBatch)
{
    // These answers have no "result" member: the error stands at the top instead of in an element.
    // A batch without "params" is answered with 0, one with empty "params" with -40209. The long
    // envelope text decodes to 16 bytes, one whole block, so it is not its length that gets it
    // refused.
    const struct {
        const char *request;
        const char *answer;
        int rc;
    } cases[] = {
        {"{\"method\":\"multipleRequest\"}", "{\"error_code\":0}", 0},
        {"{\"method\":\"multipleRequest\",\"params\":{}}", "{\"error_code\":-40209}", 0},
        {"{\"method\":\"multipleRequest\",\"params\":{\"requests\":[1]}}", "{\"error_code\":-40210}", 0},
        {"{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"params\":{}}]}}", "{\"error_code\":-40210}", 0},
        // An envelope that cannot be decoded is answered.
        {"{\"method\":\"securePassthrough\",\"params\":{\"request\":5}}", "{\"error_code\":-40210}", 0},
        {"{\"method\":\"securePassthrough\",\"params\":{\"request\":\"QUJDREVGR0hJSktMTU5PUA==\"}}",
         "{\"error_code\":-40210}", 0},
        {"{\"method\":\"setLanguage\",\"params\":{}}", "{\"error_code\":-40209}", 0},
        {"{\"method\":\"setLanguage\",\"params\":{\"language\":\"FR\"}}", "{\"error_code\":-40101}", 0},
        {"{\"method\":\"setCloudServerType\",\"params\":{\"server_type\":\"evil\"}}", "{\"error_code\":-40101}", 0},
        {"{\"method\":\"scanApList\",\"params\":{}}", "{\"error_code\":-40209}", 0},
        {"{\"method\":\"login\"}", "{\"error_code\":-40209}", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_keyed(c.request, 0), c.answer) << c.request;
        // A refusal is itself an answer, so the handler returns 0. A -1 here would mean that
        // ds_parse had stopped the request earlier.
        EXPECT_EQ(rc_, c.rc) << c.request;
    }
}

TEST_F(Vorn, EnvelopeInnerRequestsAreAnsweredByTheirKind)
{
    // A plain get inside the envelope answers in clear.
    EXPECT_EQ(run_keyed(envelope("{\"method\":\"get\",\"abnormal_events\":{\"name\":\"login_err\"}}")),
              "{\"abnormal_events\":{\"login_err\":{\"enabled\":\"off\",\"max_num_err\":\"0\"}},\"error_code\":0}");
    // A batch inside it answers encrypted.
    run_keyed(envelope(
        "{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":\"getHttpConfig\",\"params\":{}}]}}"));
    // The outer text differs with each encryption setup, so only the decrypted content is
    // compared.
    EXPECT_EQ(decrypt_answer(), "{\"result\":{\"responses\":[{\"method\":\"getHttpConfig\",\"result\":{\"uhttpd\":"
                                "{\"main\":{\"listen_http\":\"0\",\"listen_https\":\"0\",\"http_recv_timeout\":\"0\","
                                "\"enabled\":\"off\",\"http_enabled\":\"off\",\"https_enabled\":\"off\"}}},"
                                "\"error_code\":0}]},\"error_code\":0}");
    // An unknown method inside it gets no answer at all.
    EXPECT_EQ(run_keyed(envelope("{\"method\":\"frobnicate\"}")), "(none)");
    // Without an answer object the error code is the only way to tell the two cases apart: a
    // method that is not known and a request that names none.
    EXPECT_EQ(code_, DS_ERR_ILLEGAL_METHOD);
    EXPECT_EQ(run_keyed(envelope("{\"params\":{}}")), "(none)");
    EXPECT_EQ(code_, DS_ERR_BAD_REQUEST);
}

TEST_F(Vorn, ModulesThatHaveNotStartedRefuseTheBatch)
{
    // Clears the flag on the module's own node, so the batch path and the plain get below both see
    // a module that has not started. The batch reports it at the top and has no "responses",
    // unlike an unknown method.
    ds_find_module_node("uhttpd")->started = 0;
    EXPECT_EQ(run_keyed("{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":\"getHttpConfig\","
                        "\"params\":{}}]}}",
                        0),
              "{\"error_code\":-40109}");
    EXPECT_EQ(run_keyed("{\"method\":\"get\",\"uhttpd\":{\"name\":\"main\"}}", 0), "{\"error_code\":-40109}");
}

TEST_F(Vorn, LanguageAndServerTypeAreSentOnTheBus)
{
    // Static, because a lambda that is turned into a plain function pointer cannot capture a
    // local. It outlives the test body, hence the clear before use.
    static std::vector<std::string> got;
    got.clear();
    // The plus sign turns the lambda into the function pointer the bus takes. Each message is
    // noted as id, text and length; strnlen ends the text at the first NUL but never reads past
    // `len`.
    auto h = +[](uint32_t id, const void *d, uint32_t len) -> int {
        got.push_back(std::to_string(id) + ":" + std::string(static_cast<const char *>(d), strnlen(static_cast<const char *>(d), len)) + ":" + std::to_string(len));
        return 0;
    };
    // Attached before the requests are run, so that neither message can be missed.
    msg_attach_handler(20500, h);
    msg_attach_handler(20505, h);
    EXPECT_EQ(run_keyed("{\"method\":\"setLanguage\",\"params\":{\"language\":\"EN\"}}", 0), "{\"error_code\":0}");
    EXPECT_EQ(run_keyed("{\"method\":\"setCloudServerType\",\"params\":{\"server_type\":\"staging\"}}", 0),
              "{\"error_code\":0}");
    // Gives the messages time to arrive before the handlers are detached.
    run_until([] { return got.size() >= 2; });
    msg_detach_handler(20500, h);
    msg_detach_handler(20505, h);
    // Must be an ASSERT: the lines below index into the vector.
    ASSERT_EQ(got.size(), 2u);
    // The length is 16 although the text has two characters: the payload is a buffer of fixed
    // size, not the bare string.
    EXPECT_EQ(got[0], "20500:EN:16");
    EXPECT_EQ(got[1], "20505:staging:16");
}

// Fixture for the order check of the "seq" header. The state lives in the login context of the
// client address, so one address is used throughout and each send builds on those before it.
class Seq : public WebFixture {
protected:
    // Sends one "seq" header value; 1 when it was accepted.
    int send(int v)
    {
        new_request(0x0a000002);
        // A refused number is no parse error: the function returns 0 either way, and the verdict
        // is in ctx_.out_of_order.
        EXPECT_EQ(http_parse_seq(&ctx_, std::to_string(v).c_str()), 0);
        return ctx_.out_of_order ? 0 : 1;
    }
};

TEST_F(Seq, ToleranceWhileLooseAndStrictAfterTheGrace)
{
    // A header from an unknown address makes its login context.
    EXPECT_EQ(http_login_find(0x0a000002), nullptr);
    // The first number makes the context and puts highest_seq a little above itself: 115 gives
    // 120. No grace timer runs yet, which -1 shows.
    EXPECT_EQ(send(115), 1);
    http_login_ctx *lc = http_login_find(0x0a000002);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->highest_seq, 120);
    EXPECT_EQ(lc->seq_timer, -1);
    // Set by hand to have round numbers for the table.
    lc->highest_seq = 500;
    // While the context is loose, a number up to 10 below the highest passes: 490 is accepted, 489
    // is not. A repeated 500 passes too. Late numbers leave the highest as it is, and only 501
    // raises it.
    const struct {
        int seq, accepted, highest;
    } loose[] = {{495, 1, 500}, {490, 1, 500}, {489, 0, 500}, {500, 1, 500}, {501, 1, 501}};
    for (const auto &c : loose) {
        EXPECT_EQ(send(c.seq), c.accepted) << c.seq;
        EXPECT_EQ(lc->highest_seq, c.highest) << c.seq;
        if (c.accepted) {
            EXPECT_EQ(ctx_.seq, c.seq);
        }
    }
    // The new highest number started the 30-second grace timer.
    ASSERT_GT(lc->seq_timer, 0);
    // The remaining time is in milliseconds. A second of slack below 30000 allows for the time the
    // test itself takes.
    int64_t left = inet_get_timeout_remaining(lc->seq_timer);
    EXPECT_GT(left, 29000);
    EXPECT_LE(left, 30000);
    // Once it has run, only higher numbers pass.
    lc->strict = 1;
    // The highest is 501 now. In strict mode both the repeated 501 and 495, which the tolerance
    // would have let through, are refused. 502 passes and also makes the context loose again.
    EXPECT_EQ(send(501), 0);
    EXPECT_EQ(send(495), 0);
    EXPECT_EQ(send(502), 1);
    EXPECT_EQ(lc->strict, 0);
    EXPECT_EQ(lc->last_seq, 502);
}

TEST_F(Seq, TagIsTheDigestOfSecretBodyAndSeq)
{
    std::string token;
    int start = 0;
    new_request(0x0a000002);
    // The login supplies the first valid sequence number in `start`. The digests below also use
    // secret_, the secret on the client's side.
    ASSERT_EQ(login(kRootUser, kRootPasswd, &token, &start), 0);
    std::string body = "{\"method\":\"securePassthrough\",\"params\":{\"request\":\"xyz\"}}";
    // Builds a request by hand and returns the verdict on its tag. The sequence number has to be
    // parsed before the check, because it is part of the digest.
    auto check = [&](const std::string &tag, int seq, const std::string &b) {
        new_request(0x0a000002);
        http_parse_seq(&ctx_, std::to_string(seq).c_str());
        http_parse_vorn_tag(&ctx_, tag.c_str());
        ctx_.header_buf = static_cast<char *>(std::malloc(HTTP_HEADER_BUF));
        std::memcpy(ctx_.header_buf, b.data(), b.size());
        // With the head ending at 0, the body starts at the first byte of the buffer, and both
        // lengths are simply the body's.
        ctx_.head_end = 0;
        ctx_.header_len = ctx_.body_have = b.size();
        int r = http_check_vorn_tag(&ctx_);
        std::free(ctx_.header_buf);
        // Cleared after the free so that the context, which lives on, keeps no dangling pointer.
        ctx_.header_buf = nullptr;
        return r;
    };
    EXPECT_EQ(check(sha_hex(secret_ + body + std::to_string(start)), start, body), 0);
    std::string changed = body;
    // Flips a single bit of the body, while the tag is still made over the unchanged text.
    changed[10] ^= 1;
    EXPECT_EQ(check(sha_hex(secret_ + body + std::to_string(start + 1)), start + 1, changed), -1);
    // The tag is right for start + 1 but is sent with start + 2, so a tag cannot be used again
    // under another number.
    EXPECT_EQ(check(sha_hex(secret_ + body + std::to_string(start + 1)), start + 2, body), -1);
    EXPECT_EQ(check("", start + 3, body), -1);
    // The digest is correct for an empty body, and yet it is refused: there must be a body.
    EXPECT_EQ(check(sha_hex(secret_ + std::to_string(start + 4)), start + 4, ""), -1);
}

} // namespace

namespace {

TEST_F(Vorn, TextsThatAreNotUtf8AreRefusedOnEveryPathAndNothingIsStored)
{
    // The bytes FF and FE never occur in UTF-8, and C0 AF is an overlong form, which the standard
    // forbids.
    const std::string bad = "\xff\xfe\xc0\xaf";
    // The valid "max_num_err" stands before the bad text. Code that stored members as it met them
    // would already have written the 4 that the loop looks for.
    const std::string set_bad = "{\"method\":\"set\",\"abnormal_events\":{\"login_err\":{\"max_num_err\":\"4\","
                                "\"enabled\":\"" + bad + "\"}}}";
    // Here the request is pure ASCII: the fault is an escape for half of a surrogate pair. It
    // shows only once the escape is decoded, so looking at the raw bytes would not find it.
    const std::string batch_bad = "{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":"
                                  "\"setLoginErrConfig\",\"params\":{\"abnormal_events\":{\"login_err\":"
                                  "{\"max_num_err\":\"4\",\"x\":\"\\ud800\"}}}}]}}";
    const struct {
        const char *name;
        std::string request;
    } cases[] = {
        {"plain set", set_bad},
        {"bad member name", "{\"method\":\"set\",\"abnormal_events\":{\"login_err\":{\"max_num_err\":\"4\",\"" +
                                bad + "\":\"1\"}}}"},
        {"batch element", "{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":"
                          "\"setLoginErrConfig\",\"params\":{\"abnormal_events\":{\"login_err\":"
                          "{\"max_num_err\":\"4\",\"x\":\"" + bad + "\"}}}}]}}"},
        {"inside the envelope", envelope(set_bad)},
        {"lone surrogate inside the envelope", envelope(batch_bad)},
        {"lone low surrogate inside the envelope", envelope("{\"method\":\"set\",\"abnormal_events\":{\"login_err\":"
                                                             "{\"max_num_err\":\"4\",\"x\":\"a\\udc00\"}}}")},
        {"login", "{\"method\":\"login\",\"params\":{\"username\":\"" + bad + "\"}}"},
    };
    for (const auto &c : cases) {
        // One bad text refuses the whole request, even in a batch, where other errors stay in
        // their element. The refusal comes in clear although an encrypted answer was asked for.
        EXPECT_EQ(run_keyed(c.request, 1), "{\"error_code\":-40209}") << c.name;
        uint8_t v[8] = {};
        // Byte 4 holds max_num_err and must still be 0 after each refusal.
        ASSERT_EQ(ds_read("/abnormal_events/login_err", v, 8), 8);
        EXPECT_EQ(v[4], 0) << c.name << ": stored";
    }
    // A proper pair of escapes is a character like any other.
    EXPECT_EQ(run_keyed(envelope("{\"method\":\"set\",\"abnormal_events\":{\"login_err\":{\"max_num_err\":\"4\","
                                 "\"x\":\"\\ud83d\\ude00 caf\xc3\xa9\"}}}"),
                        1),
              "{\"error_code\":0}");
}

TEST_F(Vorn, LoginParametersMustBeAnObject)
{
    for (const char *p : {"1", "\"x\"", "[]", "true", "null"}) {
        // null gives -40209, the same as a login without "params", while the other types give
        // -40210. json-c represents null as a null pointer, so it looks like a missing member.
        EXPECT_EQ(run_keyed(std::string("{\"method\":\"login\",\"params\":") + p + "}", 0),
                  std::string("{\"error_code\":") + (std::strcmp(p, "null") == 0 ? "-40209" : "-40210") + "}")
            << p;
    }
}

TEST_F(Vorn, ThePrivateKeyIsNeverAnsweredAndSecretsOnlyEncrypted)
{
    // The record is written raw, with the public key text at offset 0 and the private one at 512.
    // Marker words in place of real keys make them easy to find in an answer.
    uint8_t rec[1628] = {};
    std::memcpy(rec, "PUBLIC", 6);
    std::memcpy(rec + 512, "PRIVATE", 7);
    ASSERT_EQ(ds_write("/encrypt_params/rsa_key", rec, sizeof rec), static_cast<int>(sizeof rec));
    const std::string get = "{\"method\":\"get\",\"encrypt_params\":{\"name\":\"rsa_key\"}}";
    // Both forms of answer are tried, since encryption must not be a reason to include the private
    // key.
    for (int encrypt : {0, 1}) {
        std::string out = run_keyed(envelope(get), encrypt);
        EXPECT_EQ(out.find("PRIVATE"), std::string::npos) << out;
        // Not even the member name may appear, so an empty private key member would fail as well.
        EXPECT_EQ(out.find("rsa_private_key_pem"), std::string::npos) << out;
        EXPECT_NE(out.find("PUBLIC"), std::string::npos) << out;
        run_keyed(envelope("{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":\"get\","
                           "\"params\":{\"encrypt_params\":{\"name\":\"rsa_key\"}}}]}}"),
                  encrypt);
        // A batch answer is encrypted on request, so it has to be unwrapped first. Searching the
        // ciphertext would find neither word and prove nothing.
        std::string batch = encrypt ? decrypt_answer() : std::string(jso_to_string_origin(last()));
        EXPECT_EQ(batch.find("PRIVATE"), std::string::npos) << batch;
        EXPECT_NE(batch.find("PUBLIC"), std::string::npos) << batch;
    }
}

TEST(Secrets, MembersLeftOutOfClearAnswers)
{
    // With `all` 1 the passwords and network keys go too; with 0 only the private key does. The
    // list of accounts shows that objects inside arrays are searched as well.
    const struct {
        const char *answer;
        int all;
        const char *left;
    } cases[] = {
        {"{\"wlan\":{\"sta0\":{\"ssid\":\"home\",\"key\":\"K\",\"security\":\"psk2\"}}}", 1,
         "{\"wlan\":{\"sta0\":{\"ssid\":\"home\",\"security\":\"psk2\"}}}"},
        {"{\"wlan\":{\"sta0\":{\"ssid\":\"home\",\"key\":\"K\"}}}", 0, "{\"wlan\":{\"sta0\":{\"ssid\":\"home\",\"key\":\"K\"}}}"},
        // Secret names of one module are not secret in another.
        {"{\"user_management\":{\"x\":{\"key\":\"pub\",\"passwd\":\"P\",\"sharepwd\":\"S\"}}}", 1,
         "{\"user_management\":{\"x\":{\"key\":\"pub\"}}}"},
        {"{\"user_management\":{\"admin\":[{\"admin_1\":{\"username\":\"u\",\"passwd\":\"P\"}}]}}", 1,
         "{\"user_management\":{\"admin\":[{\"admin_1\":{\"username\":\"u\"}}]}}"},
        {"{\"encrypt_params\":{\"rsa_key\":{\"rsa_public_key_pem\":\"a\",\"rsa_private_key_pem\":\"b\"}}}", 0,
         "{\"encrypt_params\":{\"rsa_key\":{\"rsa_public_key_pem\":\"a\"}}}"},
        {"{\"error_code\":0}", 1, "{\"error_code\":0}"},
    };
    for (const auto &c : cases) {
        JsoPtr o(jso_from_string(c.answer));
        // Edits the object in place. The remaining members keep their order, which the text
        // comparison depends on.
        ds_strip_secrets(o.get(), c.all);
        EXPECT_STREQ(jso_to_string_origin(o.get()), c.left) << c.answer;
    }
}

} // namespace
