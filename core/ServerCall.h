#pragma once
// A server call run on a thread of its own, while the job's thread reports its progress to the operator
// and passes a stop request on: the window stays responsive during every server step.
#include "core/Operator.h"
#include "dbserver/Session.h"

#include <functional>

namespace core {

// Runs `call` with options that carry its progress and stop request; its failure is rethrown here.
void runServerCall(Operator& op, const std::function<void(const dbserver::CallOptions&)>& call);

} // namespace core
