// The SOAP core without a network: reader, writer, tables, dispatch, faults
// and the HTTP reply's blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "onvif/soap.h"
#include "platform/jso.h"

#include <json-c/json.h>

namespace {

// Ties a soap context to the test's scope, so it is freed even when a failed ASSERT returns early.
struct SoapCtx {
    soap *s = new_soap();
    ~SoapCtx() { free_soap(s); }
};

// Copies the bytes written so far, from start up to cur, so the result does not depend on a
// closing NUL or on the buffer's capacity.
std::string reply(const soap *s) { return std::string(s->xml_buf.start, s->xml_buf.cur); }

// Resets the context before each parse, so one context can take several requests in a test without
// tags, header slots or faults of the previous one showing through. Returns the parser's own 0 or
// -1.
int parse(soap *s, const std::string &text)
{
    soap_init(s);
    return soap_xml_parse(s, text.data(), text.size());
}

const char *kEnvNs = "http://www.w3.org/2003/05/soap-envelope";

// Builds a SOAP 1.2 envelope around the given pieces. An empty header leaves out the Header
// element altogether. The declarations are pasted straight after a closing quote, so they must
// begin with a space.
std::string envelope(const std::string &header, const std::string &body, const std::string &decls = "")
{
    std::string e = std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"") + kEnvNs + "\"" + decls + ">";
    if (!header.empty())
        e += "<s:Header>" + header + "</s:Header>";
    return e + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

TEST(SoapXml, PrefixAndDefaultNamespaceRewriteTheRequestTag)
{
    SoapCtx c;
    // The client's own prefix d is replaced by tds because of the namespace it is bound to. A
    // self-closing request has no content, so both body pointers stay null.
    ASSERT_EQ(parse(c.s, envelope("", "<d:GetDeviceInformation/>",
                                  " xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\"")),
              0);
    EXPECT_STREQ(c.s->request_tag, "tds:GetDeviceInformation");
    EXPECT_EQ(c.s->body_start, nullptr);
    EXPECT_EQ(c.s->body_end, nullptr);

    // Here the namespace comes from a default xmlns on the request element itself, and the tag
    // gains the trt prefix it never had. The body range is the inside of the request element, not
    // of s:Body.
    std::string body = "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><Type>All</Type></GetProfiles>";
    // The text is kept in a named string, still alive when the body range is read below. The other
    // cases pass a temporary, which is gone once parse returns.
    std::string text = envelope("", body);
    ASSERT_EQ(parse(c.s, text), 0);
    EXPECT_STREQ(c.s->request_tag, "trt:GetProfiles");
    ASSERT_NE(c.s->body_start, nullptr);
    ASSERT_NE(c.s->body_end, nullptr);
    EXPECT_EQ(std::string(c.s->body_start, c.s->body_end), "<Type>All</Type>");

    // An unknown namespace and an over-long prefix leave the tag as it came.
    ASSERT_EQ(parse(c.s, envelope("", "<x:GetDeviceInformation/>", " xmlns:x=\"urn:other\"")), 0);
    EXPECT_STREQ(c.s->request_tag, "x:GetDeviceInformation");
    // This prefix has 17 characters. Although it is bound to a known namespace, the request still
    // parses and the tag is left unrewritten.
    ASSERT_EQ(parse(c.s, envelope("", "<abcdefghijklmnopq:GetDeviceInformation/>",
                                  " xmlns:abcdefghijklmnopq=\"http://www.onvif.org/ver10/device/wsdl\"")),
              0);
    EXPECT_STREQ(c.s->request_tag, "abcdefghijklmnopq:GetDeviceInformation");
}

TEST(SoapXml, HeaderSlots)
{
    SoapCtx c;
    // The wsa, wsse and wsu prefixes are not declared in this envelope, so the header slots are
    // recognised by the prefixes as written, unlike the request tag, which goes through its
    // namespace.
    std::string h = "<wsa:MessageID>urn:uuid:&lt;a&amp;b&gt;</wsa:MessageID>"
                    "<wsa:To>http://cam/onvif</wsa:To>"
                    "<wsa:ReplyTo>\n<wsa:Address>http://peer/</wsa:Address></wsa:ReplyTo>"
                    "<wsa:FaultTo><wsa:Address>http://lost/</wsa:Address></wsa:FaultTo>"
                    "<wsa:RelatesTo>only-text</wsa:RelatesTo>"
                    "<wsse:Security s:mustUnderstand=\"1\">\n<wsse:UsernameToken>\n"
                    "<wsse:Username>onvif</wsse:Username>"
                    "<wsse:Password Type=\"http://x#PasswordText\">pw</wsse:Password>"
                    "<wsse:Nonce EncodingType=\"b\">bm9uY2U=</wsse:Nonce><wsu:Created>2026-01-01T00:00:00Z</wsu:Created>"
                    "</wsse:UsernameToken></wsse:Security>";
    ASSERT_EQ(parse(c.s, envelope(h, "<tds:GetHostname/>")), 0);
    EXPECT_EQ(c.s->header_flag, 1);
    // Slots hold decoded text: the entities have become plain characters, so a value must be
    // escaped again before it is written into a reply.
    EXPECT_STREQ(c.s->header[H_WSA_MSG_ID], "urn:uuid:<a&b>");
    EXPECT_STREQ(c.s->header[H_WSA_TO], "http://cam/onvif");
    EXPECT_STREQ(c.s->header[H_WSA_REPLY_TO], "http://peer/");
    EXPECT_STREQ(c.s->header[H_WSA_FAULT_TO], "");   // no white space before the child
    EXPECT_STREQ(c.s->header[H_WSA_RELATES_TO], "");
    EXPECT_STREQ(c.s->header[H_USERNAME], "onvif");
    EXPECT_STREQ(c.s->header[H_PASSWORD], "pw");
    // The Type has an arbitrary address before PasswordText, so the flag cannot depend on the full
    // standard URI.
    EXPECT_EQ(c.s->password_plain, 1);
    EXPECT_STREQ(c.s->header[H_NONCE], "bm9uY2U=");
    EXPECT_STREQ(c.s->header[H_CREATED], "2026-01-01T00:00:00Z");

    // A header value over 127 bytes fails the whole parse.
    EXPECT_EQ(parse(c.s, envelope("<wsa:To>" + std::string(128, 'a') + "</wsa:To>", "<tds:GetHostname/>")), -1);
}

TEST(SoapXml, EntitiesAndMalformedInput)
{
    // The text starts just after the ampersand. "#65;" and "#x41;" both give 'A', since 4 * 16 + 1
    // = 65. The closing semicolon is required, 0 is refused as it would end a C string, and #x100,
    // which is 256, does not fit in one byte.
    struct Case {
        const char *text;
        int want;   // the character or -1
    } cases[] = {{"#65;", 'A'}, {"#x41;", 'A'}, {"amp;", '&'}, {"apos;", '\''}, {"bogus;", -1},
                 {"amp", -1},   {"#x100;", -1}, {"#;", -1},    {"#0;", -1}};
    for (const Case &k : cases) {
        const char *cur = k.text;
        EXPECT_EQ(soap_get_entity(k.text, std::strlen(k.text), &cur), k.want) << k.text;
    }
    SoapCtx c;
    // Each text breaks at a different stage: nothing at all, a tag cut short, plain text, elements
    // left open, an attribute without a value, and an unknown entity inside an attribute value.
    const char *bad[] = {"", "<", "<s:Envelope", "not xml at all", "<s:Envelope xmlns:s=\"x\"><s:Body>",
                         "<s:Envelope a=><s:Body><x/></s:Body></s:Envelope>",
                         "<s:Envelope><s:Body><x a=\"&nope;\"/></s:Body></s:Envelope>"};
    for (const char *b : bad)
        EXPECT_EQ(parse(c.s, b), -1) << b;
    // The length bounds every read: a request cut before its tag ends fails.
    std::string good = envelope("", "<tds:GetHostname/>");
    // Calls the parser directly, because parse() would pass the full length. The string goes on
    // with valid XML after the cut at "tds:Get", so a parser that read past its length would
    // succeed here and be caught.
    soap_init(c.s);
    EXPECT_EQ(soap_xml_parse(c.s, good.data(), good.find("GetHostname") + 3), -1);
    // An empty Body is no syntax error: the parse succeeds and leaves an empty request tag.
    EXPECT_EQ(parse(c.s, envelope("", "")), 0);
    EXPECT_STREQ(c.s->request_tag, "");
}

TEST(SoapXml, TagCompare)
{
    // Case is ignored and a leading slash, as in a closing tag, is skipped. Prefixes are compared
    // when both sides have one, so trt against tds fails while a bare GetHostname matches. The
    // names must be equal in full: neither a longer nor a shorter one passes.
    struct Case {
        const char *received, *wanted;
        int same;
    } cases[] = {{"tds:GetHostname", "tds:GetHostname", 1}, {"TDS:gethostname", "tds:GetHostname", 1},
                 {"/tds:GetHostname", "tds:GetHostname", 1}, {"GetHostname", "tds:GetHostname", 1},
                 {"tds:GetHostname", "GetHostname", 1},      {"trt:GetHostname", "tds:GetHostname", 0},
                 {"tds:GetHostnameX", "tds:GetHostname", 0}, {"tds:GetHost", "tds:GetHostname", 0}};
    for (const Case &k : cases)
        EXPECT_EQ(soap_tag_compare(k.received, k.wanted), k.same) << k.received << " " << k.wanted;
}

TEST(SoapDurations, BothWays)
{
    // Once there is a time part, hours, minutes and seconds are written even when zero, so 3600000
    // gives PT1H0M0S. Whole days have no T part, zero is PT0S, and the minus sign goes before the
    // P.
    struct Out {
        int64_t ms;
        const char *text;
    } outs[] = {{86400000 + 3600000 + 60000 + 1000 + 1, "P1DT1H1M1.001S"},
                {3600000, "PT1H0M0S"},
                {86400000, "P1D"},
                {0, "PT0S"},
                {-5000, "-PT0H0M5S"}};
    char buf[64];
    for (const Out &o : outs) {
        ASSERT_EQ(soap_xsd_duration2s(o.ms, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, o.text);
    }
    ASSERT_EQ(soap_xsd_duration2_only_sec(-5000, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "-PT5S");
    // "P1D" needs 4 bytes with its NUL, so a room of 3 fails and the text is not cut.
    EXPECT_EQ(soap_xsd_duration2s(86400000, buf, 3), -1);

    // A year counts as 360 days: 360 * 86400000 = 31104000000. Digits after the third decimal are
    // dropped, so 1.2345 s gives 1234 ms. Weeks and a missing P are refused, yet an empty text is
    // accepted as zero.
    struct In {
        const char *text;
        int rc;
        int64_t ms;
    } ins[] = {{"PT1M30S", 0, 90000},     {"-P1DT1H", 0, -90000000}, {"P1Y", 0, 31104000000LL},
               {"PT1.5S", 0, 1500},       {"PT1.2345S", 0, 1234},    {"P1W", -1, 0},
               {"T1S", -1, 0},            {"", 0, 0}};
    for (const In &i : ins) {
        // The start value -7 is none of the expected results, so a call that reports success
        // without storing a value is noticed, above all for the empty text, which must store 0.
        int64_t v = -7;
        EXPECT_EQ(soap_xsd_s2duration(i.text, &v), i.rc) << i.text;
        if (i.rc == 0) {
            EXPECT_EQ(v, i.ms) << i.text;
        }
    }
}

TEST(SoapWriter, GrowthAtTheExactRoom)
{
    onvif_buf b{};
    ASSERT_EQ(onvif_create_buf(&b, 8), 0);
    ASSERT_EQ(onvif_buf_append_string(&b, "1234567", 7), 0);   // room 8 > 7: fits with its NUL
    EXPECT_EQ(b.end - b.start, 8);
    ASSERT_EQ(onvif_create_buf(&b, 8), 0);
    // Eight characters need nine bytes with the NUL, so the capacity doubles from 8 to 16. A check
    // that forgot the NUL would keep 8 and write it past the end.
    ASSERT_EQ(onvif_buf_append_string(&b, "12345678", 8), 0);  // exactly the room: grows
    EXPECT_EQ(b.end - b.start, 16);
    EXPECT_STREQ(b.start, "12345678");
    EXPECT_EQ(onvif_create_buf(&b, 0), -1);
    onvif_free_buf(&b);
}

TEST(SoapWriter, EscapingAndOptionalElements)
{
    onvif_buf b{};
    ASSERT_EQ(onvif_create_buf(&b, 16), 0);
    char attrs[64] = "";
    // An attribute is written with a trailing space so that another can be appended directly,
    // which is why the tag below ends in a space and then ">".
    ASSERT_EQ(onvif_attr_append(attrs, sizeof attrs, "Name", "a\"<b>'&"), 0);
    EXPECT_STREQ(attrs, "Name=\"a&quot;&lt;b&gt;&apos;&amp;\" ");
    ASSERT_EQ(soap_element(&b, "tt:Name", "x<&>y", attrs), 0);
    // A leading minus marks an element to be left out: the call succeeds but writes nothing. A
    // null text, in the next call, still writes an empty element.
    ASSERT_EQ(soap_element(&b, "-tt:Skip", "ignored", nullptr), 0);
    ASSERT_EQ(soap_element(&b, "tt:Empty", nullptr, nullptr), 0);
    // The fragment is pasted as it is, without escaping, so the caller must pass finished XML and
    // never raw text.
    ASSERT_EQ(soap_element_fragment(&b, "tt:Cells", "<tt:C/>", nullptr), 0);
    EXPECT_STREQ(b.start, "<tt:Name Name=\"a&quot;&lt;b&gt;&apos;&amp;\" >x&lt;&amp;&gt;y</tt:Name>"
                          "<tt:Empty></tt:Empty><tt:Cells><tt:C/></tt:Cells>");
    // Bytes that are no XML character never reach the reply.
    onvif_buf t{};
    ASSERT_EQ(onvif_create_buf(&t, 16), 0);
    // Each refused byte becomes one question mark: the control byte 01, the c8 with no
    // continuation byte, the three bytes of a surrogate, and the three of U+FFFE, six in a row at
    // the end. The valid two-byte letter and the tab stay. The literals are split because a
    // following b or c would be read as a hex digit.
    ASSERT_EQ(onvif_buf_append_escaped(&t, "a\x01" "b\xc8" "c\xc3\xa9\xed\xa0\x80\xef\xbf\xbe\t"), 0);
    EXPECT_STREQ(t.start, "a?b?c\xc3\xa9??????\t");
    onvif_free_buf(&t);
    char small[8] = "";
    // The whole attribute must fit. When it does not, the text already in the buffer is left as it
    // was and no half attribute is added.
    EXPECT_EQ(onvif_attr_append(small, sizeof small, "N", "long value"), -1);
    EXPECT_STREQ(small, "");
    onvif_free_buf(&b);
}

// Records the fault, marks the context as failed with SOAP_ERROR_FAULT, then writes the reply.
// With that error value the reply keeps the header echo, which the next test relies on.
int fault_writes(soap *s, const char *v, const char *s1, const char *s2, const char *r)
{
    soap_fault(s, v, s1, s2, r);
    s->error = SOAP_ERROR_FAULT;
    return soap_generate_fault(s);
}

TEST(SoapWriter, HeaderEchoAndFault)
{
    SoapCtx c;
    ASSERT_EQ(parse(c.s, envelope("<wsa:MessageID>m&amp;1</wsa:MessageID><wsa:To>t</wsa:To><wsa:Action>a</wsa:Action>",
                                  "<tds:Nope/>")),
              0);
    ASSERT_EQ(fault_writes(c.s, "SOAP-ENV:Receiver", "ter:ActionNotSupported", nullptr, nullptr), 0);
    std::string r = reply(c.s);
    // The slot holds the decoded "m&1", and the writer escapes it again, so the client gets back
    // the same XML it sent.
    EXPECT_NE(r.find("<wsa:MessageID>m&amp;1</wsa:MessageID>"), std::string::npos) << r;
    EXPECT_NE(r.find("<wsa:To SOAP-ENV:mustUnderstand=\"true\">t</wsa:To>"), std::string::npos);
    EXPECT_NE(r.find("<wsa:Action SOAP-ENV:mustUnderstand=\"true\">a</wsa:Action>"), std::string::npos);
    EXPECT_NE(r.find("<SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                     "<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"),
              std::string::npos);
    EXPECT_EQ(r.find("Reason"), std::string::npos);
    // An HTTP-level error below 200 that is no fault drops the header.
    soap_fault(c.s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:X", "why");
    // The context has not been reset, so the parsed header values are still there. It is the error
    // value alone that keeps them out of this second reply.
    c.s->error = 0;
    ASSERT_EQ(soap_generate_fault(c.s), 0);
    r = reply(c.s);
    EXPECT_EQ(r.find("SOAP-ENV:Header"), std::string::npos);
    EXPECT_NE(r.find("<SOAP-ENV:Text xml:lang=\"en\">why</SOAP-ENV:Text>"), std::string::npos);
    // The reset drops the recorded fault, and generating one without a record fails.
    soap_init(c.s);
    EXPECT_EQ(soap_generate_fault(c.s), -1);
}

int g_calls;
// Acts as a handler that refuses its arguments: it counts the call, records a fault, sets the
// error and returns -1. The dispatcher is expected to turn that into a fault reply.
int count_handler(soap *s)
{
    g_calls++;
    soap_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
    s->error = SOAP_ERROR_FAULT;
    return -1;
}
// Succeeds without recording anything, so it can fill table rows and be told apart from
// count_handler when two rows share a tag.
int other_handler(soap *) { return 0; }

TEST(SoapTables, RegistrationLimitsAndDispatch)
{
    // Both tables are global and outlive a test, so both are cleared first. A pass-through row
    // left by another test would take the request before the native table is looked at.
    soap_tag_handle_init();
    onvif_passthrough_handle_init();
    ASSERT_EQ(soap_tag_handle_add("tds:First", count_handler), 0);
    ASSERT_EQ(soap_tag_handle_add("tds:First", other_handler), 0);   // the earlier one wins
    // A tag of 64 characters and a null handler are both refused at registration, before a request
    // could reach them.
    EXPECT_EQ(soap_tag_handle_add(std::string(64, 'a').c_str(), other_handler), -1);
    EXPECT_EQ(soap_tag_handle_add("tds:X", nullptr), -1);
    int added = 3;
    while (soap_tag_handle_add(("tds:R" + std::to_string(added)).c_str(), other_handler) == 0)
        added++;
    EXPECT_EQ(added, SOAP_NATIVE_ROWS);   // 256 rows; the 257th refused
    EXPECT_EQ(g_soap_tag_handles[SOAP_NATIVE_ROWS - 1].handler, other_handler);

    SoapCtx c;
    g_calls = 0;
    ASSERT_EQ(parse(c.s, envelope("", "<tds:First/>")), 0);
    // The handler returned -1, yet serving returns 0: the result tells whether there is a reply to
    // send, and a fault is a reply. An unknown tag, below, is answered the same way.
    ASSERT_EQ(soap_serve_request(c.s), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_NE(reply(c.s).find("ter:InvalidArgVal"), std::string::npos);

    ASSERT_EQ(parse(c.s, envelope("", "<tds:Unknown/>")), 0);
    ASSERT_EQ(soap_serve_request(c.s), 0);
    EXPECT_EQ(c.s->error, SOAP_ERROR_FAULT);
    EXPECT_NE(reply(c.s).find("ter:ActionNotSupported"), std::string::npos);
    soap_tag_handle_init();
}

int g_to_json_calls;
// Fails with a fault on record, so the client gets a reply that explains it. The JSON output
// pointer is left untouched.
int failing_to_json(soap *s, json_object **)
{
    g_to_json_calls++;
    return onvif_auth_fault(s);   // as a row whose credentials are wrong
}
// Fails without recording a fault, which leaves nothing to build a reply from.
int silent_to_json(soap *, json_object **) { return -1; }
// A row needs both converters, so this one completes the registration. Both rows that use it fail
// in their first step, so its result is not needed.
int never_to_xml(soap *, json_object *) { return 0; }

TEST(SoapTables, PassThroughRowsComeFirst)
{
    soap_tag_handle_init();
    onvif_passthrough_handle_init();
    // The same tag goes into both tables, so the two call counters show which table was asked. A
    // failing pass-through row does not fall back to the native handler.
    ASSERT_EQ(soap_tag_handle_add("tds:Both", count_handler), 0);
    ASSERT_EQ(onvif_passthrough_handle_add("tds:Both", failing_to_json, never_to_xml), 0);
    ASSERT_EQ(onvif_passthrough_handle_add("tds:Silent", silent_to_json, never_to_xml), 0);
    EXPECT_EQ(onvif_passthrough_handle_add("tds:X", nullptr, never_to_xml), -1);
    SoapCtx c;
    g_calls = g_to_json_calls = 0;
    ASSERT_EQ(parse(c.s, envelope("", "<tds:Both/>")), 0);
    ASSERT_EQ(soap_serve_request(c.s), 0);
    EXPECT_EQ(g_to_json_calls, 1);
    EXPECT_EQ(g_calls, 0);   // never looked up in the native table
    EXPECT_EQ(c.s->error, 400);
    EXPECT_NE(reply(c.s).find("<SOAP-ENV:Text xml:lang=\"en\">Authority failure</SOAP-ENV:Text>"), std::string::npos);
    // A failure without a recorded fault: no reply body (HTTP 500 from the server).
    ASSERT_EQ(parse(c.s, envelope("", "<tds:Silent/>")), 0);
    EXPECT_EQ(soap_serve_request(c.s), -1);
    EXPECT_EQ(c.s->xml_buf.cur, c.s->xml_buf.start);
    // The request tag is still tds:Silent, so the row is found and fails again, giving 2. After
    // the reset below there is no tag to find, which gives 1, the answer that leaves the request
    // to the native table.
    EXPECT_EQ(onvif_passthrough_serve(c.s), 2);
    soap_init(c.s);
    EXPECT_EQ(onvif_passthrough_serve(c.s), 1);
    onvif_passthrough_handle_init();
    soap_tag_handle_init();
}

TEST(SoapBridge, AnswerCodesOfTheSuccessWhateverRows)
{
    // Code 0 succeeds and records no fault. The other codes choose who is blamed: -40210 blames
    // the sender's argument, while -40106 reports an unsupported action. An answer with no
    // error_code at all counts as a failure, not as a success.
    struct Case {
        const char *answer;
        int rc;
        const char *value, *subcode;
    } cases[] = {{"{\"error_code\":0}", 0, nullptr, nullptr},
                 {"{\"error_code\":-40106}", -1, "SOAP-ENV:Receiver", "ter:ActionNotSupported"},
                 {"{\"error_code\":-40101}", -1, "SOAP-ENV:Receiver", "ter:Action"},
                 {"{\"error_code\":-40109}", -1, "SOAP-ENV:Receiver", "ter:Action"},
                 {"{\"error_code\":-40210}", -1, "SOAP-ENV:Sender", "ter:InvalidArgVal"},
                 {"{}", -1, "SOAP-ENV:Receiver", "ter:Action"}};
    SoapCtx c;
    for (const Case &k : cases) {
        // Without this reset, a fault recorded for one case could be read as the result of the
        // next.
        soap_init(c.s);
        json_object *a = json_tokener_parse(k.answer);
        EXPECT_EQ(onvif_answer_code_fault(c.s, a), k.rc) << k.answer;
        if (k.value) {
            ASSERT_NE(c.s->fault_data, nullptr);
            EXPECT_STREQ(c.s->fault_data->soap_env_value, k.value);
            EXPECT_STREQ(c.s->fault_data->soap_env_subcode_1, k.subcode);
        } else {
            EXPECT_EQ(c.s->fault_data, nullptr);
        }
        // The check does not take over the parsed answer, so the test drops its own reference
        // here.
        json_object_put(a);
    }
}

std::vector<size_t> g_sends;
// Takes the place of the socket send: it notes each block's size and claims that the whole block
// went out, so the sender has no remainder to retry.
long record_send(int, const void *, size_t len)
{
    g_sends.push_back(len);
    return static_cast<long>(len);
}

TEST(SoapHttp, LargeReplyLeavesInBlocks)
{
    SoapCtx c;
    std::string body(10000, 'x');
    ASSERT_EQ(onvif_buf_append_string(&c.s->xml_buf, body.data(), 10000), 0);
    onvif_set_send_fn(record_send);
    g_sends.clear();
    ASSERT_EQ(onvif_send_http_rsp_packet(c.s), 0);
    // The send hook is global, so it is cleared before the sizes are checked. A failed check then
    // cannot leave later tests sending into the recorder.
    onvif_set_send_fn(nullptr);
    // The first send is the HTTP header. The 10000-byte body follows in blocks of at most 4096,
    // and the last one carries 10000 - 2 * 4096 = 1808.
    ASSERT_EQ(g_sends.size(), 4u);
    EXPECT_EQ(g_sends[1], 4096u);
    EXPECT_EQ(g_sends[2], 4096u);
    EXPECT_EQ(g_sends[3], 1808u);
    // The grown buffer goes back to 4096 bytes for the next request.
    soap_init(c.s);
    EXPECT_EQ(c.s->xml_buf.end - c.s->xml_buf.start, ONVIF_BUF_INITIAL);
}

TEST(SoapAuth, DateTimesAndScrambler)
{
    EXPECT_EQ(onvif_parse_datetime("1970-01-01T00:00:00Z"), 0);
    // The offset is subtracted and the fraction is ignored: 07:00:00.123 at +01:00 is 06:00:00
    // UTC.
    EXPECT_EQ(onvif_parse_datetime("2026-12-27T07:00:00.123+01:00"), onvif_parse_datetime("2026-12-27T06:00:00Z"));
    EXPECT_EQ(onvif_parse_datetime("2024-02-29T00:00:00Z") + 86400, onvif_parse_datetime("2024-03-01T00:00:00Z"));
    // In order: 29 February in a common year, month 13, a space for the T, a point with no digits
    // after it, a one-digit hour in the offset, then no date at all.
    const char *bad[] = {"2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-01 00:00:00Z",
                         "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+1:00", "yesterday", ""};
    for (const char *b : bad)
        EXPECT_EQ(onvif_parse_datetime(b), -1) << b;
    char out[64];
    ASSERT_EQ(security_encode("abcdefghijklmnopqrst", out, sizeof out), 0);
    EXPECT_EQ(std::strlen(out), 20u);
    // A short input is filled up to 15 characters, while the 20-character one above keeps its
    // length. With the NUL this needs 16 bytes, so a room of 15 is refused.
    ASSERT_EQ(security_encode("abc", out, sizeof out), 0);
    EXPECT_EQ(std::strlen(out), 15u);
    EXPECT_EQ(security_encode("abc", out, 15), -1);
    EXPECT_EQ(security_encode(nullptr, out, 15), -1);
}

} // namespace

// The seen-token table: a token is its Nonce and Created together; an exact
// repeat is taken only for a read from the address that sent it first.
TEST(SoapAuth, SeenTokensByNonceAndCreated)
{
    // The table is shared by the whole program, so it is emptied before and after. A leftover
    // token would change the first answers here.
    onvif_auth_reset();
    const unsigned char nonce[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char other[] = {9, 9, 9, 9};
    const uint32_t a = 0x0100000a, b = 0x0200000a;
    // This is 2023-11-14T22:13:20 UTC, the same second as the Created values. The time is passed
    // in, so the result does not depend on the real clock.
    const int64_t now = 1700000000;
    // The rows run in order against one table, so a row's answer depends on those before it. The
    // .002 token is new even for a change, then refused when the same change is sent again. The
    // refusals for address b and for the reboot leave the .001 entry as it was, since a's later
    // read with it still passes.
    struct Case {
        const unsigned char *nonce;
        size_t len;
        const char *created;
        const char *action;
        uint32_t peer;
        int want;
    } cases[] = {
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "tds:GetProfiles", a, 0},
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "tds:GetProfiles", a, 0},            // a read again
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "trt:GetStreamUri", a, 0},           // any read
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "GetSystemDateAndTime", a, 0},
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "tds:GetProfiles", b, -1},           // another address
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "tds:SetSystemDateAndTime", a, -1},  // a change
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "tds:SystemReboot", a, -1},
        {nonce, sizeof nonce, "2023-11-14T22:13:20.002Z", "tds:SetSystemDateAndTime", a, 0},   // a new Created
        {nonce, sizeof nonce, "2023-11-14T22:13:20.002Z", "tds:SetSystemDateAndTime", a, -1},
        {nonce, sizeof nonce, "2023-11-14T22:13:20.003Z", "tds:GetProfiles", b, 0},
        {other, sizeof other, "2023-11-14T22:13:20.001Z", "tds:SystemReboot", b, 0},          // another nonce
        {nonce, 4, "2023-11-14T22:13:20.001Z", "tds:SystemReboot", a, 0},                     // a shorter nonce
        {nonce, sizeof nonce, "", "tds:SystemReboot", a, 0},
        {nonce, sizeof nonce, "", "tds:SystemReboot", a, -1},
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "Getaway", a, 0},                   // by its name only
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", "tds:Set:GetX", a, 0},
        {nonce, sizeof nonce, "2023-11-14T22:13:20.001Z", nullptr, a, -1},
    };
    int i = 0;
    for (const Case &c : cases) {
        // Several rows are identical, so the row's index is added to a failure message to tell
        // them apart.
        SCOPED_TRACE(i++);
        EXPECT_EQ(onvif_token_seen(c.nonce, c.len, c.created, c.action, c.peer, now), c.want);
    }
    // Forgotten once its Created can no longer pass the clock window.
    EXPECT_EQ(onvif_token_seen(nonce, sizeof nonce, "2023-11-14T22:13:20.002Z", "tds:SystemReboot", a,
                               now + 2 * ONVIF_CREATED_WINDOW + 1),
              0);
    onvif_auth_reset();
}
