#pragma once
// The kernel's tests that run kshost against one vaultrun for their whole suite, whose run
// reports are mailed to an SMTP listener on the loopback, to the recipients a run names.

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksFakeSmtpServer.h"
#include "ksKernelTestSupport.h"
#include "ksTempFolder.h"
#include "ksVaultrunSite.h"

// The text of the alert that kshost's last run saved in the profile folder ConfigHome; "" when
// none.
inline std::string KshostAlertText(const std::string& ConfigHome)
{
    const std::string record = ReadTextFile(ConfigHome + "/vault/alerts/kshost.ksa");
    if (record.size() != sizeof(TKsAlertRecord)) {
        return "";
    }
    TKsAlertRecord alert{};
    std::memcpy(&alert, record.data(), sizeof alert);
    return std::string(alert.Text, strnlen(alert.Text, sizeof alert.Text));
}

class HostMailSiteTest : public KernelTest {
protected:
    static void SetUpTestSuite()
    {
        FSmtp = std::make_unique<TKsFakeSmtpServer>();
        TKsVaultrunConfig config;
        config.ExtraSections = KsReportMailSections(FSmtp->Port());
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }
    static void TearDownTestSuite()
    {
        FSite.reset();
        FSmtp.reset();
    }

    static inline std::unique_ptr<TKsFakeSmtpServer> FSmtp;
    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};
