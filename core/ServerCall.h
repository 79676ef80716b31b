#pragma once
// A server call run on a thread of its own, while the job's thread reports its progress to the operator
// and passes a stop request on: the window stays responsive during every server step.
#include "core/Operator.h"
#include "dbserver/DbComponents.h"
#include "dbserver/Session.h"

#include <functional>

namespace core {

// Runs `call` with options that carry its progress and stop request; its failure is rethrown here.
void runServerCall(Operator& op, const std::function<void(const dbserver::CallOptions&)>& call);

// Closes a connection, and the table read through it when given, as it goes out of scope: a command holds
// no idle connection, which would keep another program's restore out of the database's folder.
class ClosedAfterUse {
  public:
    explicit ClosedAfterUse(dbserver::TDbConnection& connection, dbserver::TDbTable* table = nullptr)
        : connection_(connection), table_(table) {}
    ClosedAfterUse(const ClosedAfterUse&) = delete;
    ClosedAfterUse& operator=(const ClosedAfterUse&) = delete;
    ~ClosedAfterUse() {
        if (table_) table_->Close();
        connection_.setIsConnected(false);
    }

  private:
    dbserver::TDbConnection& connection_;
    dbserver::TDbTable* table_;
};

} // namespace core
