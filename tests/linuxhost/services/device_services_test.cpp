#include <json/json.h>

#include <list>
#include <sstream>

#include "datasync/common/StringUtil.h"
#include "linuxhost/device/AttributeApplicabilityEvaluator.h"
#include "linuxhost/device/HostEpUrlProvider.h"
#include "linuxhost/services/ServicesTestSupport.h"

namespace {

using namespace servicestest;
using Details = std::list<ZEL::KeyValuePair>;

ZEL::ApplicabilityFilter Filter(const std::string& json) {
    Json::Value rules;
    std::istringstream(json) >> rules;  // throws on a text that is not JSON
    return ZEL::ApplicabilityFilter{rules};
}

TEST(Applicability, EveryMemberMustMatchOneOfItsStringValuesIgnoringCase) {
    HostStateGuard stateGuard;
    host::UpdateDeviceState([](host::DeviceState& device) {
        device.attributes = {{"os_name", "Linux"}, {"os_version", "6.1"}, {"Edition", "Server"}};
    });
    ZEL::linuxhost::AttributeApplicabilityEvaluator evaluator;
    const struct {
        const char* filter;
        bool applies;
        const wchar_t* reasonNames;  // what the reason names when the filter does not apply
    } cases[] = {{"{}", true, L"<unset>"},
                 {R"({"OS_NAME": "linux", "edition": "server"})", true, L"<unset>"},
                 {R"({"os_name": "Linux", "os_version": ["6.0", "6.1"]})", true, L"<unset>"},
                 {R"({"os_name": ["Windows", "macOS"]})", false, L"os_name"},
                 {R"({"os_name": "Linux", "os_version": "5.10"})", false, L"os_version"},
                 {R"({"gpu_vendor": "any"})", false, L"gpu_vendor"},
                 {R"({"os_name": 1})", false, L"string"},
                 {R"({"os_name": ["Linux", 2]})", false, L"string"},
                 {R"({"os_name": []})", false, L"string"},
                 {R"(["os_name"])", false, L""},
                 {"null", true, L"<unset>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        Details details;
        std::wstring reason = L"<unset>";  // left alone on a match
        EXPECT_EQ(evaluator.Evaluate(Filter(c.filter), nullptr, details, reason), c.applies);
        EXPECT_NE(reason.find(c.reasonNames), std::wstring::npos) << ZEL::String::UTF16ToUTF8(reason);
    }
    Details details;
    std::wstring reason;
    // The details list the device's values of the attributes the filter names; the device state
    // is read at each call. Concurrent calls may share the evaluator's reason text.
    const ZEL::ApplicabilityFilter windows = Filter(R"({"os_name": "Windows"})");
    EXPECT_FALSE(evaluator.Evaluate(windows, nullptr, details, reason));
    EXPECT_EQ(details, (Details{{L"os_name", L"Linux"}}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                Details mine;
                EXPECT_FALSE(evaluator.Evaluate(windows, nullptr, mine, evaluator.SetDiscardedReason()));
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_NE(evaluator.SetDiscardedReason().find(L"os_name"), std::wstring::npos);
    host::UpdateDeviceState([](host::DeviceState& device) { device.attributes["os_name"] = "Windows"; });
    EXPECT_TRUE(evaluator.Evaluate(windows, nullptr, details, reason));
}

void CheckUrls(bool allowHttpLoopback, bool accepted, std::initializer_list<std::wstring> urls) {
    static ZEL::linuxhost::HostEpUrlProvider provider;  // reads the settings at each call
    HostStateGuard stateGuard;
    host::TlsSettings tls = host::CurrentTlsSettings();
    tls.allow_http_loopback = allowHttpLoopback;
    host::InstallTlsSettings(tls);
    for (const std::wstring& url : urls)
        EXPECT_EQ(provider.ValidateUri(url), accepted)
            << ZEL::String::UTF16ToUTF8(url) << (allowHttpLoopback ? " (http to loopback allowed)" : "");
}

TEST(UrlProvider, AcceptsHttpsUrlsWithAHostAndPlainHttpOnlyToLoopbackWhenAllowedAndRefusesEverythingAmbiguous) {
    CheckUrls(false, true,
              {L"https://telemetry.example.com", L"HTTPS://Telemetry.Example.com/kta/", L"https://[2001:db8::7]:8443/",
               L"https://host:65535/path/to?query=1&b=%20#frag", L"https://my_host-1.internal/"});
    // Scheme, host and port.
    CheckUrls(true, false,
              {L"", L"telemetry.example.com/kta", L"ftp://telemetry.example.com/", L"https:/telemetry.example.com/",
               L"https://", L"https://:8443/", L"https://a..b/", L"https://[::1/", L"https://[not-an-address]/",
               L"https://[::1]x/", L"https://host:0/", L"https://host:65536/", L"https://host:/", L"https://host:80a/"});
    // User info, blanks, control and non-ASCII characters, unsafe characters and bad escapes.
    CheckUrls(true, false,
              {L"https://user:secret@telemetry.example.com/", L"https://telemetry.example.com@evil.example/",
               L"https://telemetry.example.com/a b", std::wstring(L"https://telemetry.example.com/a") + L'\0' + L"b",
               L"https://telemetry.example.com/\x7f", L"https://tëlemetry.example.com/",
               L"https://telemetry.example.com/\\..\\", L"https://telemetry.example.com/%zz",
               L"https://telemetry.example.com/%2"});
    // Plain http only to loopback hosts, and only when allowed.
    CheckUrls(false, false, {L"http://127.0.0.1:8080/kta/", L"http://localhost/", L"http://[::1]/"});
    CheckUrls(true, true,
              {L"http://127.0.0.1:8080/kta/", L"http://127.1.2.3/", L"HTTP://LocalHost:9000", L"http://[::1]:8080/"});
    CheckUrls(true, false,
              {L"http://10.0.0.1/", L"http://128.0.0.1/", L"http://localhost.example.com/",
               L"http://127.0.0.1.example.com/", L"http://[::2]/", L"http://user@localhost/"});
}

}  // namespace
