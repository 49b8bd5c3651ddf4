// Placeholder: replaced by the command-line work.
namespace tallyloom::cli {}
