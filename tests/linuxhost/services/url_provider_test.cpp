// The endpoint URL service: which URLs ValidateUri accepts (https with a host, plain http only
// to loopback hosts and only when allowed), the realm, and the process-wide instance.
#include <gtest/gtest.h>

#include <string>

#include "datasync/host/StringUtil.h"
#include "linuxhost/device/HostEpUrlProvider.h"
#include "linuxhost/services/ServicesTestSupport.h"

namespace {

class UrlProvider : public ::testing::Test {
protected:
    void AllowHttpLoopback(bool allow) {
        ZEL::linuxhost::TlsSettings tls = ZEL::linuxhost::CurrentTlsSettings();
        tls.allow_http_loopback = allow;
        ZEL::linuxhost::InstallTlsSettings(tls);
    }

    servicestest::HostStateGuard stateGuard;
    ZEL::linuxhost::HostEpUrlProvider provider;
};

TEST_F(UrlProvider, AcceptsHttpsUrlsWithAHost) {
    AllowHttpLoopback(false);
    const wchar_t* const accepted[] = {
        L"https://telemetry.example.com/",
        L"https://telemetry.example.com",
        L"HTTPS://Telemetry.Example.com/kta/",
        L"https://127.0.0.1:8443/kta/",
        L"https://host:1/",
        L"https://host:65535/path/to?query=1&b=%20#frag",
        L"https://[::1]:8443/navp",
        L"https://[2001:db8::7]/",
        L"https://my_host-1.internal/",
    };
    for (const wchar_t* url : accepted)
        EXPECT_TRUE(provider.ValidateUri(url)) << ZEL::String::UTF16ToUTF8(url);
}

TEST_F(UrlProvider, RefusesUrlsWithoutSchemeOrHost) {
    const wchar_t* const refused[] = {
        L"",
        L"telemetry.example.com/kta",
        L"//telemetry.example.com/",
        L"ftp://telemetry.example.com/",
        L"file:///etc/passwd",
        L"https:/telemetry.example.com/",
        L"https://",
        L"https:///path",
        L"https://:8443/",
        L"https://?q",
        L"https://.example.com/",
        L"https://a..b/",
        L"https://[::1/",
        L"https://[not-an-address]/",
        L"https://[::1]x/",
    };
    for (const wchar_t* url : refused)
        EXPECT_FALSE(provider.ValidateUri(url)) << ZEL::String::UTF16ToUTF8(url);
}

TEST_F(UrlProvider, RefusesBadPorts) {
    const wchar_t* const refused[] = {
        L"https://host:0/",   L"https://host:65536/",  L"https://host:/",
        L"https://host:80a/", L"https://host:123456/", L"https://host:-1/",
    };
    for (const wchar_t* url : refused)
        EXPECT_FALSE(provider.ValidateUri(url)) << ZEL::String::UTF16ToUTF8(url);
}

TEST_F(UrlProvider, RefusesUserInfoSpacesControlAndUnsafeCharacters) {
    const std::wstring refused[] = {
        L"https://user:secret@telemetry.example.com/",
        L"https://user@telemetry.example.com/",
        L"https://telemetry.example.com@evil.example/",
        L"https://telemetry.example.com/a b",
        L" https://telemetry.example.com/",
        L"https://telemetry.example.com/\n",
        std::wstring(L"https://telemetry.example.com/a") + L'\0' + L"b",
        L"https://telemetry.example.com/\t",
        L"https://telemetry.example.com/\x7f",
        L"https://tëlemetry.example.com/",
        L"https://telemetry.example.com/\\..\\",
        L"https://telemetry.example.com/<script>",
        L"https://telemetry.example.com/%zz",
        L"https://telemetry.example.com/%2",
    };
    for (const std::wstring& url : refused)
        EXPECT_FALSE(provider.ValidateUri(url)) << ZEL::String::UTF16ToUTF8(url);
}

TEST_F(UrlProvider, PlainHttpIsRefusedUnlessAllowedForLoopback) {
    AllowHttpLoopback(false);
    EXPECT_FALSE(provider.ValidateUri(L"http://127.0.0.1:8080/kta/"));
    EXPECT_FALSE(provider.ValidateUri(L"http://localhost/"));
    EXPECT_FALSE(provider.ValidateUri(L"http://[::1]/"));
}

TEST_F(UrlProvider, PlainHttpToLoopbackHostsWhenAllowed) {
    AllowHttpLoopback(true);
    const wchar_t* const accepted[] = {
        L"http://127.0.0.1:8080/kta/", L"http://127.1.2.3/",  L"http://localhost/",
        L"HTTP://LocalHost:9000",      L"http://[::1]:8080/",
    };
    for (const wchar_t* url : accepted)
        EXPECT_TRUE(provider.ValidateUri(url)) << ZEL::String::UTF16ToUTF8(url);
    const wchar_t* const refused[] = {
        L"http://10.0.0.1/",
        L"http://128.0.0.1/",
        L"http://localhost.example.com/",
        L"http://127.0.0.1.example.com/",
        L"http://[::2]/",
        L"http://user@localhost/",
        L"http://telemetry.example.com/",
    };
    for (const wchar_t* url : refused)
        EXPECT_FALSE(provider.ValidateUri(url)) << ZEL::String::UTF16ToUTF8(url);
}

TEST_F(UrlProvider, RealmFollowsTheDeviceState) {
    std::wstring realm = L"stale";
    ZEL::linuxhost::UpdateDeviceState(
        [](ZEL::linuxhost::DeviceState& device) { device.realm = "org/unit-7"; });
    EXPECT_EQ(provider.GetRealm(realm), 0ul);
    EXPECT_EQ(realm, L"org/unit-7");
    ZEL::linuxhost::UpdateDeviceState([](ZEL::linuxhost::DeviceState& device) { device.realm.clear(); });
    EXPECT_EQ(provider.GetRealm(realm), 0ul);
    EXPECT_EQ(realm, L"");
}

TEST(UrlProviderInstance, DefaultProviderUnlessOneIsInstalled) {
    ZEL::EpUrlProvider* fallback = ZEL::EpUrlProvider::GetInstance();
    ASSERT_NE(fallback, nullptr);
    EXPECT_NE(dynamic_cast<ZEL::linuxhost::HostEpUrlProvider*>(fallback), nullptr);
    ZEL::linuxhost::HostEpUrlProvider installed;
    ZEL::EpUrlProvider::SetInstance(&installed);
    EXPECT_EQ(ZEL::EpUrlProvider::GetInstance(), &installed);
    ZEL::EpUrlProvider::SetInstance(nullptr);
    EXPECT_EQ(ZEL::EpUrlProvider::GetInstance(), fallback);
}

}  // namespace
