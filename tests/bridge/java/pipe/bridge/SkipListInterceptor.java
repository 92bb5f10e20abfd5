package pipe.bridge;

import java.lang.reflect.Method;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.InvocationInterceptor;
import org.junit.jupiter.api.extension.ReflectiveInvocationContext;
import org.opentest4j.AssertionFailedError;
import org.opentest4j.TestAbortedException;

/**
 * Runs each listed test and turns its verdict around: a failure, the expected outcome on this
 * run's kernel, is reported as skipped with the list's reason; a pass fails, so that an entry that
 * no longer holds is taken off the list. Every invocation of a parameterized test is held to its
 * method's entry.
 */
public final class SkipListInterceptor implements InvocationInterceptor {
    @Override
    public void interceptTestMethod(Invocation<Void> invocation,
            ReflectiveInvocationContext<Method> invocationContext, ExtensionContext extensionContext)
            throws Throwable {
        judge(invocation, invocationContext);
    }

    @Override
    public void interceptTestTemplateMethod(Invocation<Void> invocation,
            ReflectiveInvocationContext<Method> invocationContext, ExtensionContext extensionContext)
            throws Throwable {
        judge(invocation, invocationContext);
    }

    private static void judge(Invocation<Void> invocation,
            ReflectiveInvocationContext<Method> context) throws Throwable {
        Method method = context.getExecutable();
        String test = method.getDeclaringClass().getName() + "#" + method.getName();
        SkipList list = SkipList.instance();
        String reason = list.reasonFor(test);
        if (reason == null) {
            invocation.proceed();
            return;
        }
        try {
            invocation.proceed();
        } catch (Throwable failure) {
            throw new TestAbortedException("listed in " + list.source() + ": " + reason
                    + "; it failed with: " + failure, failure);
        }
        throw new AssertionFailedError(test + " is listed in " + list.source() + " (" + reason
                + ") but passes on this kernel: take it off the list");
    }
}
