// The endpoint URL service: which URLs ValidateUri accepts (https with a host, plain http only
// to loopback hosts and only when allowed).
#include <gtest/gtest.h>

#include <string>

#include "datasync/host/StringUtil.h"
#include "linuxhost/device/HostEpUrlProvider.h"
#include "linuxhost/services/ServicesTestSupport.h"

namespace {

class UrlProvider : public ::testing::Test {
protected:
    void Check(bool allowHttpLoopback, bool accepted, std::initializer_list<std::wstring> urls) {
        ZEL::linuxhost::TlsSettings tls = ZEL::linuxhost::CurrentTlsSettings();
        tls.allow_http_loopback = allowHttpLoopback;
        ZEL::linuxhost::InstallTlsSettings(tls);
        for (const std::wstring& url : urls)
            EXPECT_EQ(provider.ValidateUri(url), accepted)
                << ZEL::String::UTF16ToUTF8(url) << (allowHttpLoopback ? " (http to loopback allowed)" : "");
    }

    servicestest::HostStateGuard stateGuard;
    ZEL::linuxhost::HostEpUrlProvider provider;
};

TEST_F(UrlProvider, AcceptsHttpsUrlsWithAHostAndRefusesEverythingAmbiguous) {
    Check(false, true,
          {L"https://telemetry.example.com", L"HTTPS://Telemetry.Example.com/kta/", L"https://[2001:db8::7]:8443/",
           L"https://host:65535/path/to?query=1&b=%20#frag", L"https://my_host-1.internal/"});
    // Scheme, host and port.
    Check(true, false,
          {L"", L"telemetry.example.com/kta", L"ftp://telemetry.example.com/", L"https:/telemetry.example.com/",
           L"https://", L"https://:8443/", L"https://a..b/", L"https://[::1/", L"https://[not-an-address]/",
           L"https://[::1]x/", L"https://host:0/", L"https://host:65536/", L"https://host:/", L"https://host:80a/"});
    // User info, blanks, control and non-ASCII characters, unsafe characters and bad escapes.
    Check(true, false,
          {L"https://user:secret@telemetry.example.com/", L"https://telemetry.example.com@evil.example/",
           L"https://telemetry.example.com/a b", std::wstring(L"https://telemetry.example.com/a") + L'\0' + L"b",
           L"https://telemetry.example.com/\x7f", L"https://tëlemetry.example.com/",
           L"https://telemetry.example.com/\\..\\", L"https://telemetry.example.com/%zz",
           L"https://telemetry.example.com/%2"});
}

TEST_F(UrlProvider, PlainHttpOnlyToLoopbackHostsAndOnlyWhenAllowed) {
    Check(false, false, {L"http://127.0.0.1:8080/kta/", L"http://localhost/", L"http://[::1]/"});
    Check(true, true,
          {L"http://127.0.0.1:8080/kta/", L"http://127.1.2.3/", L"HTTP://LocalHost:9000", L"http://[::1]:8080/"});
    Check(true, false,
          {L"http://10.0.0.1/", L"http://128.0.0.1/", L"http://localhost.example.com/",
           L"http://127.0.0.1.example.com/", L"http://[::2]/", L"http://user@localhost/"});
}

}  // namespace
