package bench;

import java.util.List;

/** The report's text as it is written: lines and tables. */
final class Markdown {
    private final StringBuilder text = new StringBuilder();

    void line(String line) {
        text.append(line).append('\n');
    }

    /** A table whose first column is left-aligned and the others right-aligned, then a blank line. */
    void table(List<String> header, List<List<String>> rows) {
        line("| " + String.join(" | ", header) + " |");
        StringBuilder rule = new StringBuilder("|");
        for (int i = 0; i < header.size(); i++) {
            rule.append(i == 0 ? "---|" : "---:|");
        }
        line(rule.toString());
        for (List<String> row : rows) {
            line("| " + String.join(" | ", row) + " |");
        }
        line("");
    }

    @Override
    public String toString() {
        return text.toString();
    }
}
