// Placeholder: replaced by the HTTP layer work.
namespace tallyloom::server {}
