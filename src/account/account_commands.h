#pragma once
// The bodies of the account commands, as the desktop and companion dispatchers call them with their
// decoded arguments. Each answers with a value or the AccountIpcError the interface shows; the work is
// the account service's.
#include <memory>
#include <string>

#include "account/account_service.h"

namespace corvane::account::account_commands {

// auth_sign_in {email, password} -> AccountStatus
AccountReply<AccountStatus> sign_in(std::shared_ptr<AccountService> service, std::string email, std::string password);
// auth_sign_out -> AccountStatus
AccountReply<AccountStatus> sign_out(std::shared_ptr<AccountService> service);
// auth_reset_request {email} -> null
AccountReply<void> reset_request(std::shared_ptr<AccountService> service, std::string email);
// auth_reset_confirm {email, code, newPassword} -> AccountStatus
AccountReply<AccountStatus> reset_confirm(std::shared_ptr<AccountService> service, std::string email, std::string code,
                                          std::string new_password);
// account_delete {password} -> AccountStatus
AccountReply<AccountStatus> delete_account(std::shared_ptr<AccountService> service, std::string password);
// account_status -> AccountStatus
AccountStatus status(const AccountService& service);

}  // namespace corvane::account::account_commands
