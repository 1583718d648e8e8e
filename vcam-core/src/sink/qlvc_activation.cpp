/*
 * Runs each activation request on the main queue with a fresh delegate. The delegate turns the
 * system's answers into the bridge's integer codes and passes them, with the caller's context, to
 * the callback given to the latest qlvc_activate.
 */
#include "qlvc_activation.h"

#include <string>

#include <platform/dispatch/dispatch.h>

#include "qlvc_activation_delegate.h"

namespace sysext = platform::sysext;

std::shared_ptr<QLVCActivationDelegate> g_delegate;

sysext::ReplacementAction QLVCActivationDelegate::action_for_replacing(sysext::Request&, sysext::ExtensionProperties const&, sysext::ExtensionProperties const&)
{
    return sysext::ReplacementAction::Replace;
}

void QLVCActivationDelegate::needs_user_approval(sysext::Request&)
{
    cb()(1, "needs user approval", ctx());
}

void QLVCActivationDelegate::did_finish(sysext::Request&, sysext::RequestResult result)
{
    // Any finish other than WillCompleteAfterReboot reports 0, activated, with "ok".
    cb()(result == sysext::RequestResult::WillCompleteAfterReboot ? 2 : 0, "ok", ctx());
}

void QLVCActivationDelegate::did_fail(sysext::Request&, platform::Error const& error)
{
    // The text lasts at least until the callback returns, which is all the bridge promises.
    cb()(-1, error.message().c_str(), ctx());
}

void qlvc_activate(char const* identifier, QlvcActivationCallback cb, void* ctx) noexcept
{
    auto queue = platform::dispatch::main_queue();
    // The identifier is copied into the block, so the caller's pointer need only live until this
    // call returns.
    queue->async([identifier = std::string(identifier), cb, ctx, queue] {
        // Replacing the stored delegate releases the previous request's: the
        // process keeps only the newest one alive.
        g_delegate = std::make_shared<QLVCActivationDelegate>();
        g_delegate->set_cb(cb);
        g_delegate->set_ctx(ctx);
        auto request = sysext::Request::activation(identifier, queue);
        request->set_delegate(g_delegate);
        sysext::Manager::shared().submit(std::move(request));
    });
}
