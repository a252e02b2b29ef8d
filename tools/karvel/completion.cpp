/*
 * Builds the bash script as one string from a CLI11 app. One walk over the subcommands gathers
 * their names and a case branch for each with its options. The script takes the first word without
 * a dash as the subcommand and offers the words of that branch.
 */
#include "completion.h"

namespace tool {

namespace {

// The options of app that take a dash, as one line of words.
std::string option_words(const CLI::App &app) {
    std::string words;
    for (const CLI::Option *option : app.get_options()) {
        // Positionals have no dash form, and an empty group is how CLI11 hides an option from the
        // help.
        if (!option->nonpositional() || option->get_group().empty()) continue;
        for (const std::string &name : option->get_snames()) words += " -" + name;
        for (const std::string &name : option->get_lnames()) words += " --" + name;
    }
    return words;
}

} // namespace

std::string bash_completion(const CLI::App &app) {
    std::string names;
    std::string cases;
    for (const CLI::App *sub : app.get_subcommands({})) {
        names += " " + sub->get_name();
        // substr(1) cuts the leading space; it throws on an empty string, so a subcommand needs at
        // least one visible option.
        cases += "        " + sub->get_name() + ") words=\"" + option_words(*sub).substr(1) + "\" ;;\n";
    }
    return "# bash completion for karvel; made by `karvel --completion bash`\n"
           "_karvel() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} sub= i words\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in -*) ;; *) sub=${COMP_WORDS[i]}; break ;; esac\n"
           "    done\n"
           "    case $sub in\n"
           "        '') words=\"" +
           option_words(app).substr(1) + " help" + names +
           "\" ;;\n"
           "        help) words=\"" +
           names.substr(1) + "\" ;;\n" + cases +
           "        *) words= ;;\n"
           "    esac\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _karvel karvel\n";
}

} // namespace tool
