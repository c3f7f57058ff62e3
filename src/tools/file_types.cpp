#include "tools/file_types.h"

#include <array>

namespace corvane::tools::file_types {

namespace {

constexpr std::array<FileType, 215> kTable{{
    {"ada", "*.adb *.ads"}, {"agda", "*.agda *.lagda"}, {"aidl", "*.aidl"}, {"alire", "alire.toml"},
    {"amake", "*.mk *.bp"}, {"asciidoc", "*.adoc *.asc *.asciidoc"}, {"asm", "*.asm *.s *.S"},
    {"asp", "*.aspx *.aspx.cs *.aspx.vb *.ascx *.ascx.cs *.ascx.vb *.asp"}, {"ats", "*.ats *.dats *.sats *.hats"},
    {"avro", "*.avdl *.avpr *.avsc"}, {"awk", "*.awk"}, {"bat", "*.bat"}, {"batch", "*.bat"},
    {"bazel", "*.bazel *.bzl *.BUILD *.bazelrc BUILD MODULE.bazel WORKSPACE WORKSPACE.bazel"},
    {"bitbake", "*.bb *.bbappend *.bbclass *.conf *.inc"}, {"boxlang", "*.bx *.bxm *.bxs"}, {"brotli", "*.br"},
    {"buildstream", "*.bst"}, {"bzip2", "*.bz2 *.tbz2"}, {"c", "*.[chH] *.[chH].in *.cats"},
    {"cabal", "*.cabal"}, {"candid", "*.did"}, {"carp", "*.carp"}, {"cbor", "*.cbor"}, {"ceylon", "*.ceylon"},
    {"cfml", "*.cfc *.cfm"}, {"clojure", "*.clj *.cljc *.cljs *.cljx"},
    {"cmake", "*.cmake CMakeLists.txt"}, {"cmd", "*.bat *.cmd"}, {"cml", "*.cml"},
    {"coffeescript", "*.coffee"}, {"config", "*.cfg *.conf *.config *.ini"},
    {"container", "*.Containerfile *.Dockerfile Containerfile Dockerfile"}, {"coq", "*.v"},
    {"cpp", "*.[chH]pp *.[chH]xx *.cc *.hh *.C *.H *.inl *.[chH].in *.[chH]pp.in *.[chH]xx.in *.cc.in *.hh.in"},
    {"creole", "*.creole"}, {"crystal", "*.cr *.ecr Projectfile shard.yml"}, {"cs", "*.cs"},
    {"csharp", "*.cs"}, {"cshtml", "*.cshtml"}, {"csproj", "*.csproj"}, {"css", "*.css *.scss"},
    {"csv", "*.csv"}, {"cuda", "*.cu *.cuh"}, {"cython", "*.pyx *.pxi *.pxd"}, {"d", "*.d"},
    {"dart", "*.dart"}, {"devicetree", "*.dts *.dtsi *.dtso"}, {"dhall", "*.dhall"},
    {"diff", "*.patch *.diff"}, {"dita", "*.dita *.ditamap *.ditaval"},
    {"docker", "*Dockerfile*"}, {"dockercompose", "docker-compose.yml docker-compose.*.yml"},
    {"dts", "*.dts *.dtsi"}, {"dvc", "Dvcfile *.dvc"}, {"ebuild", "*.ebuild *.eclass"},
    {"edn", "*.edn"}, {"elisp", "*.el"}, {"elixir", "*.ex *.eex *.exs *.heex *.leex *.livemd"},
    {"elm", "*.elm"}, {"erb", "*.erb"}, {"erlang", "*.erl *.hrl"}, {"fennel", "*.fnl"},
    {"fidl", "*.fidl"}, {"fish", "*.fish"}, {"flatbuffers", "*.fbs"},
    {"fortran", "*.f *.F *.f77 *.F77 *.pfo *.f90 *.F90 *.f95 *.F95"}, {"fsharp", "*.fs *.fsx *.fsi"},
    {"fut", "*.fut"}, {"gap", "*.g *.gab *.gi *.gd *.tst"}, {"gdscript", "*.gd"}, {"gleam", "*.gleam"},
    {"gn", "*.gn *.gni"}, {"go", "*.go"}, {"gprbuild", "*.gpr"}, {"gradle", "*.gradle *.gradle.kts"},
    {"graphql", "*.graphql *.graphqls"}, {"groovy", "*.groovy *.gradle"}, {"gzip", "*.gz *.tgz"},
    {"h", "*.h *.hh *.hpp"}, {"haml", "*.haml"}, {"hare", "*.ha"}, {"hs haskell", "*.hs *.lhs *.cpphs *.c2hs *.hsc"},
    {"hbs", "*.hbs"}, {"html", "*.htm *.html *.ejs"}, {"hy", "*.hy"}, {"idris", "*.idr *.lidr"},
    {"janet", "*.janet"}, {"java", "*.java *.jsp *.jspx *.properties"},
    {"jinja", "*.j2 *.jinja *.jinja2"}, {"jl", "*.jl"}, {"js", "*.js *.jsx *.vue *.cjs *.mjs"},
    {"json", "*.json composer.lock *.sarif"}, {"jsonl", "*.jsonl"}, {"julia", "*.jl"},
    {"jupyter", "*.ipynb *.jpynb"}, {"k", "*.k"}, {"kconfig", "Kconfig Kconfig.*"},
    {"kotlin", "*.kt *.kts"}, {"lean", "*.lean"}, {"less", "*.less"},
    {"license", "COPYING COPYING[.-]* COPYRIGHT COPYRIGHT[.-]* EULA EULA[.-]* licen[cs]e licen[cs]e.* LICEN[CS]E "
                "LICEN[CS]E[.-]* *[.-]LICEN[CS]E* NOTICE NOTICE[.-]* PATENTS PATENTS[.-]* UNLICEN[CS]E "
                "UNLICEN[CS]E[.-]*"},
    {"lilypond", "*.ly *.ily"}, {"lisp", "*.el *.jl *.lisp *.lsp *.sc *.scm"}, {"llvm", "*.ll"},
    {"lock", "*.lock package-lock.json"}, {"log", "*.log"}, {"lua", "*.lua"}, {"lz4", "*.lz4"},
    {"lzma", "*.lzma"}, {"m4", "*.ac *.m4"},
    {"make", "[Gg][Nn][Uu]makefile [Mm]akefile [Gg][Nn][Uu]makefile.am [Mm]akefile.am [Gg][Nn][Uu]makefile.in "
             "[Mm]akefile.in *.mk *.mak"},
    {"mako", "*.mako *.mao"}, {"man", "*.[0-9lnpx] *.[0-9][cEFMmpSx]"},
    {"markdown md", "*.markdown *.md *.mdown *.mdwn *.mkd *.mkdn *.mdx"}, {"matlab", "*.m"},
    {"meson", "meson.build meson_options.txt meson.options"}, {"minified", "*.min.html *.min.css *.min.js"},
    {"mint", "*.mint"}, {"mk", "mkfile"}, {"ml", "*.ml"}, {"motoko", "*.mo"},
    {"msbuild", "*.csproj *.fsproj *.vcxproj *.proj *.props *.targets *.sln"}, {"nim", "*.nim *.nimf *.nimble *.nims"},
    {"nix", "*.nix"}, {"objc", "*.h *.m"}, {"objcpp", "*.h *.mm"}, {"ocaml", "*.ml *.mli *.mll *.mly"},
    {"org", "*.org *.org_archive"}, {"pants", "BUILD"}, {"pascal", "*.pas *.dpr *.lpr *.pp *.inc"},
    {"pdf", "*.pdf"}, {"perl", "*.perl *.pl *.PL *.plh *.plx *.pm *.t"},
    {"php", "*.php *.php3 *.php4 *.php5 *.php7 *.php8 *.pht *.phtml"}, {"po", "*.po"}, {"pod", "*.pod"},
    {"postscript", "*.eps *.ps"}, {"prolog", "*.pl *.pro *.prolog *.P"}, {"protobuf", "*.proto"},
    {"ps", "*.cdxml *.ps1 *.ps1xml *.psd1 *.psm1"}, {"puppet", "*.epp *.erb *.pp *.rb"}, {"purs", "*.purs"},
    {"py python", "*.py *.pyi"}, {"qmake", "*.pro *.pri *.prf"}, {"qml", "*.qml"}, {"qrc", "*.qrc"},
    {"qui", "*.ui"}, {"r", "*.R *.r *.Rmd *.Rnw"}, {"racket", "*.rkt"}, {"raku", "*.raku *.rakumod *.rakudoc *.rakutest *.p6 *.pl6 *.pm6"},
    {"rdoc", "*.rdoc"}, {"readme", "README* *README"}, {"reasonml", "*.re *.rei"}, {"red", "*.r *.red *.reds"},
    {"rescript", "*.res *.resi"}, {"robot", "*.robot"}, {"rst", "*.rst"},
    {"ruby", "*.gemspec .irbrc Gemfile Rakefile *.rb *.rbw *.rake"}, {"rust", "*.rs"},
    {"sass", "*.sass *.scss"}, {"scala", "*.scala *.sbt"}, {"scdoc", "*.scd *.scdoc"}, {"seed7", "*.sd7 *.s7i"},
    {"sh", "*.bash *.bashrc .bashrc .bash_login .bash_logout .bash_profile *.csh *.cshrc .cshrc *.ksh *.kshrc "
           ".kshrc *.sh *.tcsh .login .profile *.zsh .zlogin .zlogout .zprofile .zshenv .zshrc"},
    {"slim", "*.skim *.slim *.slime"}, {"smarty", "*.tpl"}, {"sml", "*.sml *.sig"}, {"solidity", "*.sol"},
    {"soy", "*.soy"}, {"spark", "*.spark"}, {"spec", "*.spec"}, {"sql", "*.sql *.psql"},
    {"ssa", "*.ssa"}, {"stylus", "*.styl"}, {"sv", "*.v *.vg *.sv *.svh *.h"}, {"svelte", "*.svelte *.svelte.ts"},
    {"svg", "*.svg"}, {"swift", "*.swift"}, {"swig", "*.def *.i"},
    {"systemd", "*.automount *.conf *.device *.link *.mount *.path *.scope *.service *.slice *.socket *.swap "
                "*.target *.timer"},
    {"taskpaper", "*.taskpaper"}, {"tcl", "*.tcl"}, {"tex", "*.tex *.ltx *.cls *.sty *.bib *.dtx *.ins"},
    {"texinfo", "*.texi"}, {"textile", "*.textile"}, {"tf", "*.tf *.tf.json *.tfvars"}, {"thrift", "*.thrift"},
    {"toml", "*.toml Cargo.lock"}, {"ts typescript", "*.ts *.tsx *.cts *.mts"}, {"twig", "*.twig"}, {"txt", "*.txt"},
    {"typoscript", "*.typoscript *.ts"}, {"typst", "*.typ"},
    {"usd", "*.usd *.usda *.usdc"}, {"v", "*.v *.vsh"}, {"vala", "*.vala"}, {"vb", "*.vb"},
    {"vcl", "*.vcl"}, {"verilog", "*.v *.vh *.sv *.svh"}, {"vhdl", "*.vhd *.vhdl"},
    {"vim", "*.vim .vimrc .gvimrc vimrc gvimrc _vimrc _gvimrc"},
    {"vimscript", "*.vim .vimrc .gvimrc vimrc gvimrc _vimrc _gvimrc"}, {"vue", "*.vue"}, {"webidl", "*.idl *.webidl *.widl"},
    {"wgsl", "*.wgsl"}, {"wiki", "*.mediawiki *.wiki"}, {"xml", "*.xml *.xml.dist *.dtd *.xsl *.xslt *.xsd *.xjb *.rng *.sch *.xhtml"},
    {"xz", "*.xz *.txz"}, {"yacc", "*.y"}, {"yaml", "*.yaml *.yml"}, {"yang", "*.yang"}, {"z", "*.Z"},
    {"zig", "*.zig"}, {"zsh", ".zshenv zshenv .zlogin zlogin .zlogout zlogout .zprofile zprofile .zshrc zshrc *.zsh"},
    {"zstd", "*.zst *.zstd"},
}};

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::span<const FileType> table() { return kTable; }

std::optional<std::vector<std::string>> globs_of(std::string_view name) {
  for (const auto& t : kTable) {
    for (const auto& n : split(t.names)) {
      if (n == name) return split(t.globs);
    }
  }
  return std::nullopt;
}

}  // namespace corvane::tools::file_types
