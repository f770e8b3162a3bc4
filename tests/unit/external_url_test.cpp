// Opening web addresses: only http and https reach the desktop.

#include "core/platform/external_url.h"

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

TEST(ExternalUrl, OnlyWebAddressesAreHandedToTheDesktop)
{
    QList<QUrl> opened;
    // The replacement records each address and reports success, so a false result below must come
    // from the check made before the opener.
    setExternalUrlOpenerForTesting([&opened](const QUrl &url) {
        opened << url;
        return true;
    });
    struct Case {
        const char *address;
        bool opens;
    };
    // Surrounding spaces and an upper-case scheme are accepted, while a web scheme without a host
    // is refused.
    const Case cases[] = {
        {"https://zelvo.example/download", true},
        {" http://zelvo.example/planner ", true},
        {"HTTPS://zelvo.example", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://server/share", false},
        {"https://", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        opened.clear();
        EXPECT_EQ(openExternalUrl(QString::fromUtf8(c.address)), c.opens);
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0);
    }
    // The opener refers to the local list and must be replaced before that list goes away.
    setExternalUrlOpenerForTesting({});
}

} // namespace
