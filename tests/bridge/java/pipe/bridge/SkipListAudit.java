package pipe.bridge;

import java.util.HashSet;
import java.util.Set;
import org.junit.platform.engine.support.descriptor.ClassSource;
import org.junit.platform.launcher.TestExecutionListener;
import org.junit.platform.launcher.TestIdentifier;
import org.junit.platform.launcher.TestPlan;

/**
 * Reports, once the tests have run, each listed entry of a class in this run that no test asked
 * for: a renamed or removed test would otherwise leave an entry that holds nothing. Entries of
 * classes that another suite holds are that suite's run to check. The line it prints fails the
 * run.
 */
public final class SkipListAudit implements TestExecutionListener {
    private final Set<String> classes = new HashSet<>();

    @Override
    public void testPlanExecutionStarted(TestPlan testPlan) {
        for (TestIdentifier root : testPlan.getRoots()) {
            for (TestIdentifier test : testPlan.getDescendants(root)) {
                test.getSource().filter(ClassSource.class::isInstance)
                        .ifPresent(source -> classes.add(((ClassSource) source).getClassName()));
            }
        }
    }

    @Override
    public void testPlanExecutionFinished(TestPlan testPlan) {
        SkipList list = SkipList.instance();
        if (list.source() == null) {
            return;
        }
        for (String test : list.unused()) {
            if (classes.contains(test.substring(0, test.indexOf('#')))) {
                System.err.println("SKIP LIST FAULT: " + list.source() + " lists " + test
                        + ", which did not run");
            }
        }
    }
}
