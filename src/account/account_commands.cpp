#include "account/account_commands.h"

namespace corvane::account::account_commands {

// Each body is a coroutine of its own so that its frame holds `service` for as long as the member
// coroutine (whose frame holds only `this`) runs.
AccountReply<AccountStatus> sign_in(std::shared_ptr<AccountService> service, std::string email, std::string password) {
  auto op = service->sign_in(std::move(email), std::move(password));
  co_return co_await std::move(op);
}

AccountReply<AccountStatus> sign_out(std::shared_ptr<AccountService> service) {
  auto op = service->sign_out();
  co_return co_await std::move(op);
}

AccountReply<void> reset_request(std::shared_ptr<AccountService> service, std::string email) {
  auto op = service->request_password_reset(std::move(email));
  co_return co_await std::move(op);
}

AccountReply<AccountStatus> reset_confirm(std::shared_ptr<AccountService> service, std::string email, std::string code,
                                          std::string new_password) {
  auto op = service->confirm_password_reset(std::move(email), std::move(code), std::move(new_password));
  co_return co_await std::move(op);
}

AccountReply<AccountStatus> delete_account(std::shared_ptr<AccountService> service, std::string password) {
  auto op = service->delete_account(std::move(password));
  co_return co_await std::move(op);
}

AccountStatus status(const AccountService& service) { return service.status_copy(); }

}  // namespace corvane::account::account_commands
