// Placeholder: replaced by the command-line work.
