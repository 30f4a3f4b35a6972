import { grouped } from './format';
import { reviewFigures, type PlanCounts } from './review';

// The works a change set adds, changes and leaves alone, then the values behind them.
export function PlanFigures(props: { plan: PlanCounts }) {
  const { works, facts } = reviewFigures(props.plan);
  return (
    <>
      {(
        [
          ['figures', 'Works', works],
          ['figures secondary', 'Values', facts],
        ] as const
      ).map(([look, name, figures]) => (
        <dl key={name} class={look} aria-label={name}>
          {figures.map(([label, count]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd>{grouped(count)}</dd>
            </div>
          ))}
        </dl>
      ))}
    </>
  );
}
