#pragma once
// The request delegate behind qlvc_activate, and the one reference the
// process keeps to a delegate: the newest request's.

#include <memory>

#include <platform/sysext/sysext.h>

#include "qlvc_activation.h"

class QLVCActivationDelegate final : public platform::sysext::RequestDelegate {
public:
    // Plain values, not owned: the caller keeps the context alive.
    QlvcActivationCallback cb() const { return m_cb; }
    void set_cb(QlvcActivationCallback cb) { m_cb = cb; }
    void* ctx() const { return m_ctx; }
    void set_ctx(void* ctx) { m_ctx = ctx; }

    // The extension in the application replaces an installed one, whatever the two versions.
    platform::sysext::ReplacementAction action_for_replacing(platform::sysext::Request&,
        platform::sysext::ExtensionProperties const& existing, platform::sysext::ExtensionProperties const& replacement) override;
    void needs_user_approval(platform::sysext::Request&) override;
    void did_finish(platform::sysext::Request&, platform::sysext::RequestResult) override;
    void did_fail(platform::sysext::Request&, platform::Error const&) override;

private:
    QlvcActivationCallback m_cb { nullptr };
    void* m_ctx { nullptr };
};

// Read and written only on the main queue.
extern std::shared_ptr<QLVCActivationDelegate> g_delegate;
